/* A bare WebKitGTK window showing the launcher page: the yardstick for the program's own start.
 * Prints the milliseconds from process start to the page's load end and to its first painted
 * frame after the page's script chose a view, and the resident memory of this process and of
 * the engine's child processes once painted.
 *   bare_window PAGE.html            one run
 *   bare_window PAGE.html --runs N   N fresh processes one after another, then the medians */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "children.h"

static GBytes* page;
static double load_finished_ms = -1;

/* Milliseconds since this process was started (exec), from the kernel's start time. */
static double since_start_ms(void) {
  char buf[1024];
  FILE* f = fopen("/proc/self/stat", "r");
  size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
  if (f) fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')'); /* field 22 (start time) counted after the command name */
  unsigned long long start = 0;
  for (int field = 2; p && field < 22; ++field) p = strchr(p + 1, ' ');
  if (p) start = strtoull(p + 1, NULL, 10);
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6 - start * 1e3 / sysconf(_SC_CLK_TCK);
}

/* Resident KiB of process `pid`. */
static long rss_kib(int pid) {
  char path[64], line[256];
  long kib = 0;
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

struct rss {
  long web, network;
};

static void add_rss(int pid, const char* comm, const char* fields, void* data) {
  (void)fields;
  struct rss* sum = data;
  if (strstr(comm, "WebKitWebProc")) sum->web += rss_kib(pid);
  if (strstr(comm, "WebKitNetwork")) sum->network += rss_kib(pid);
}

/* Adds up the resident memory of this process's children by their command name. */
static void child_rss(long* web, long* network) {
  struct rss sum = {0, 0};
  for_each_child(add_rss, &sum);
  *web += sum.web;
  *network += sum.network;
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(page);
  webkit_uri_scheme_request_finish(request, stream, g_bytes_get_size(page), "text/html");
  g_object_unref(stream);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view, (void)data;
  if (event == WEBKIT_LOAD_FINISHED) load_finished_ms = since_start_ms();
}

static void painted(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  (void)m, (void)r, (void)data;
  double paint_ms = since_start_ms();
  long web = 0, network = 0;
  child_rss(&web, &network);
  printf(
      "bare_window first_paint_ms=%.1f load_finished_ms=%.1f rss_kib ui=%ld web=%ld network=%ld\n",
      paint_ms, load_finished_ms, rss_kib(getpid()), web, network);
  fflush(stdout);
  gtk_main_quit();
}

/* Runs N fresh processes of this program and prints each line, then the medians. */
static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
static int repeat(char* self, char* html, int runs) {
  double* paint = g_new0(double, runs);
  double* load = g_new0(double, runs);
  int done = 0;
  for (int i = 0; i < runs; ++i) {
    char* argv[] = {self, html, NULL};
    char* out = NULL;
    int status = 0;
    if (!g_spawn_sync(NULL, argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &status, NULL))
      break;
    char* line = out ? strstr(out, "bare_window ") : NULL;
    if (line && sscanf(line, "bare_window first_paint_ms=%lf load_finished_ms=%lf", &paint[done],
                       &load[done]) == 2) {
      fputs(line, stdout);
      ++done;
    }
    g_free(out);
  }
  if (done) {
    qsort(paint, done, sizeof *paint, cmp);
    qsort(load, done, sizeof *load, cmp);
    printf(
        "bare_window runs=%d median first_paint_ms=%.1f load_finished_ms=%.1f (first run is "
        "cold)\n",
        done, paint[done / 2], load[done / 2]);
  }
  g_free(paint);
  g_free(load);
  return done == runs ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PAGE.html [--runs N]\n", argv[0]);
    return 2;
  }
  if (argc == 4 && strcmp(argv[2], "--runs") == 0) return repeat(argv[0], argv[1], atoi(argv[3]));
  gchar* html = NULL;
  gsize size = 0;
  if (!g_file_get_contents(argv[1], &html, &size, NULL)) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  page = g_bytes_new_take(html, size);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(painted), NULL);
  /* After the page's own script (end of body): the second frame callback comes once the frame
   * with the chosen view has been drawn. */
  WebKitUserScript* probe = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() => "
      "webkit.messageHandlers.painted.postMessage(0)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  g_bytes_unref(page);
  return 0;
}
