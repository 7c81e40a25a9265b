/* This process's children, found in /proc, for the benchmarks that measure the web engine's
   processes beside their own. */
#pragma once
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* One child: its pid, its command name, and its /proc/<pid>/stat text after the command name
   (state, ppid, then the fields that follow). */
typedef void (*child_visit)(int pid, const char* comm, const char* fields, void* data);

static void for_each_child(child_visit visit, void* data) {
  GDir* dir = g_dir_open("/proc", 0, NULL);
  const char* name;
  while (dir && (name = g_dir_read_name(dir))) {
    int pid = atoi(name), ppid = 0;
    char path[64], comm[64] = "", stat[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = pid > 0 ? fopen(path, "r") : NULL;
    if (!f) continue;
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = 0;
    const char* close = strrchr(stat, ')');
    if (!close || sscanf(close + 2, "%*c %d", &ppid) != 1 || ppid != getpid()) continue;
    sscanf(stat, "%*d (%63[^)])", comm);
    visit(pid, comm, close + 2, data);
  }
  if (dir) g_dir_close(dir);
}
