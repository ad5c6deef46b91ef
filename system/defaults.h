// Settings defaults shared by the boot sequence.
#pragma once

// Stores every pair of the factory table, whatever the store holds.
void store_factory_defaults();
