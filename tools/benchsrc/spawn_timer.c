/* Times commands side by side, the way a router runs them: fork, exec, wait.
 *
 *   spawn_timer RUNS ROUNDS -- LABEL [VAR=VALUE...] PROG ARGS... [-- LABEL ...]...
 *
 * Each command runs RUNS times in all, split into ROUNDS batches; every round runs one batch of
 * each command, starting one further along each time, so that drift in the machine's load lands
 * on all of them alike. A shell loop would add its own fork and parsing to every run and bury
 * the figure we are after. PROG is a path; the VAR=VALUE words are added to (or replace in) the
 * inherited environment of that command only; output goes to /dev/null. Any run that does not
 * exit 0 stops everything with status 1.
 *
 * Prints, per command, the mean wall time per run, the median of the per-round means, and the
 * CPU time (user + system) and page faults of one child as its rusage counts them (the child's
 * side of fork and the exec included), then each command's ratios to the first. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_CMDS 16

struct cmd {
  const char* label;
  char** envp; /* the inherited environment with this command's VAR=VALUE words */
  char** argv; /* NULL-terminated */
  double wall, cpu;
  long faults;
  double* round_mean;
};

static int devnull = -1;

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static int run_once(struct cmd* c) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("spawn_timer: fork");
    return -1;
  }
  if (pid == 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(c->argv[0], c->argv, c->envp);
    _exit(127);
  }
  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("spawn_timer: wait4");
      return -1;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "spawn_timer: %s (%s) ended with status 0x%x\n", c->label, c->argv[0], status);
    return -1;
  }
  c->cpu += ((double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec) * 1e9 +
            ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) * 1e3;
  c->faults += ru.ru_minflt + ru.ru_majflt;
  return 0;
}

/* Wall time of n runs, or a negative value when one failed. */
static double batch(struct cmd* c, long n) {
  double t0 = now_ns();
  for (long i = 0; i < n; ++i)
    if (run_once(c) != 0) return -1;
  return now_ns() - t0;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, long n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The environment is built here, once: setting it in the child would cost the child a
 * malloc and copy-on-write faults before its exec and make every figure worse. */
extern char** environ;
static char** make_env(char** words, int n) {
  int have = 0;
  while (environ[have]) ++have;
  char** e = calloc((size_t)(have + n + 1), sizeof *e);
  if (e == NULL) return NULL;
  int m = 0;
  for (int i = 0; i < have; ++i) {
    int replaced = 0;
    for (int k = 0; k < n; ++k) {
      size_t len = (size_t)(strchr(words[k], '=') - words[k]) + 1;
      if (strncmp(environ[i], words[k], len) == 0) replaced = 1;
    }
    if (!replaced) e[m++] = environ[i];
  }
  for (int k = 0; k < n; ++k) e[m++] = words[k];
  e[m] = NULL;
  return e;
}

static int usage(void) {
  fprintf(
      stderr,
      "usage: spawn_timer RUNS ROUNDS -- LABEL [VAR=VALUE...] PROG ARGS... [-- LABEL ...]...\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[3], "--") != 0) return usage();
  long runs = atol(argv[1]), rounds = atol(argv[2]);
  if (runs < 1 || rounds < 1 || rounds > runs) return usage();

  struct cmd cmds[MAX_CMDS];
  int n = 0;
  for (int i = 3; i < argc;) {
    /* argv[i] is "--": a command follows. */
    if (n == MAX_CMDS || i + 2 >= argc) return usage();
    struct cmd* c = &cmds[n++];
    memset(c, 0, sizeof *c);
    c->label = argv[i + 1];
    int j = i + 2, first = j;
    while (j < argc && strcmp(argv[j], "--") != 0 && argv[j][0] != '/' && strchr(argv[j], '=')) ++j;
    if (j == argc || strcmp(argv[j], "--") == 0) return usage();
    c->envp = make_env(argv + first, j - first);
    if (c->envp == NULL) return 1;
    c->argv = argv + j;
    while (j < argc && strcmp(argv[j], "--") != 0) ++j;
    if (j < argc) argv[j] = NULL; /* ends this command's vector; the next one starts after */
    i = j;
    c->round_mean = calloc((size_t)rounds, sizeof(double));
    if (c->round_mean == NULL) return 1;
  }

  devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) {
    perror("spawn_timer: /dev/null");
    return 1;
  }
  long per = runs / rounds;
  runs = per * rounds;

  /* Warm the page cache and the branch predictors before counting. */
  for (int k = 0; k < n; ++k)
    if (batch(&cmds[k], per < 20 ? per : 20) < 0) return 1;
  for (int k = 0; k < n; ++k) cmds[k].cpu = 0, cmds[k].faults = 0;

  for (long r = 0; r < rounds; ++r) {
    for (int k = 0; k < n; ++k) {
      struct cmd* c = &cmds[(r + k) % n];
      double t = batch(c, per);
      if (t < 0) return 1;
      c->wall += t;
      c->round_mean[r] = t / (double)per;
    }
  }

  printf("%-34s %10s %10s %10s %7s   %s\n", "per run", "wall mean", "wall med", "cpu", "faults",
         "ratio to the first: wall mean, wall med, cpu");
  double base_mean = 0, base_med = 0, base_cpu = 0;
  for (int k = 0; k < n; ++k) {
    struct cmd* c = &cmds[k];
    double mean = c->wall / (double)runs, med = median(c->round_mean, rounds),
           cpu = c->cpu / (double)runs;
    if (k == 0) base_mean = mean, base_med = med, base_cpu = cpu;
    printf("%-34s %7.1f us %7.1f us %7.1f us %7ld   %.2f x  %.2f x  %.2f x\n", c->label, mean / 1e3,
           med / 1e3, cpu / 1e3, c->faults / runs, mean / base_mean, med / base_med,
           cpu / base_cpu);
  }
  printf("(%ld runs of each, in %ld rounds)\n", runs, rounds);
  return 0;
}
