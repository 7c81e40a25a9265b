/* What our own pages cost at rest: the web process's CPU while a page sits in a real window with
 * the keyboard focus where its script puts it (the launcher: the caret blinking in the field).
 * Each page is measured as it is and with its card's backdrop blur switched off (a user style
 * sheet), in short interleaved rounds within one run, so the two figures share the machine's
 * state; the ratio per round and its spread are printed at the end.
 *   rest_cpu [--rounds N] [--seconds S] NAME=PAGE.html[?query] ...
 * Run it under scripts/test-env (a private Xvfb: the engine renders in software). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "children.h"

#define MAX_PAGES 8

typedef struct {
  const char* name;
  char* file;
  char* query;
  GBytes* bytes;
  double cpu[2][64]; /* [0] as it is, [1] without blur; percent of one core per round */
} Page;

static Page pages[MAX_PAGES];
static int page_count;
static GBytes* serving;
static gboolean loaded;

static const char* kNoBlur =
    "*, *::before, *::after { -webkit-backdrop-filter: none !important; backdrop-filter: none "
    "!important; }";

static void add_web_ticks(int pid, const char* comm, const char* fields, void* data) {
  (void)pid;
  unsigned long long utime = 0, stime = 0;
  /* After the command name: state, ppid, then fields 5-13, then utime (14), stime (15). */
  if (strstr(comm, "WebKitWebProc") &&
      sscanf(fields, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
    *(unsigned long long*)data += utime + stime;
}

/* CPU ticks (user + system) used so far by this process's web-content children. */
static unsigned long long web_ticks(void) {
  unsigned long long total = 0;
  for_each_child(add_web_ticks, &total);
  return total;
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(serving);
  webkit_uri_scheme_request_finish(request, stream, g_bytes_get_size(serving), "text/html");
  g_object_unref(stream);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view, (void)data;
  if (event == WEBKIT_LOAD_FINISHED) loaded = TRUE;
}

static gboolean stop_loop(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static void run_for(double seconds) {
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_timeout_add((guint)(seconds * 1000), stop_loop, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(const double* values, int n) {
  double sorted[64];
  memcpy(sorted, values, sizeof(double) * n);
  qsort(sorted, n, sizeof *sorted, cmp);
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 3;
  gboolean composited = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--composited") == 0) {
      composited = TRUE;
    } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (strchr(argv[i], '=') && page_count < MAX_PAGES) {
      Page* p = &pages[page_count++];
      char* eq = strchr(argv[i], '=');
      p->name = g_strndup(argv[i], eq - argv[i]);
      char* q = strchr(eq + 1, '?');
      p->file = q ? g_strndup(eq + 1, q - eq - 1) : g_strdup(eq + 1);
      p->query = g_strdup(q ? q : "");
      gchar* html = NULL;
      gsize size = 0;
      if (!g_file_get_contents(p->file, &html, &size, NULL)) {
        fprintf(stderr, "cannot read %s\n", p->file);
        return 2;
      }
      p->bytes = g_bytes_new_take(html, size);
    } else {
      fprintf(stderr, "usage: %s [--rounds N] [--seconds S] NAME=PAGE.html[?query] ...\n", argv[0]);
      return 2;
    }
  }
  if (page_count == 0 || rounds < 1 || rounds > 64 || seconds <= 0) {
    fprintf(stderr, "usage: %s [--rounds N] [--seconds S] NAME=PAGE.html[?query] ...\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserStyleSheet* no_blur = webkit_user_style_sheet_new(
      kNoBlur, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, NULL, NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  /* The program shows its own pages without accelerated compositing (see the shell); the
   * engine's default, for comparison, with --composited. */
  if (!composited)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(view);

  const long hz = sysconf(_SC_CLK_TCK);
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < page_count; ++i) {
      for (int blur_off = 0; blur_off < 2; ++blur_off) {
        Page* p = &pages[i];
        webkit_user_content_manager_remove_all_style_sheets(content);
        if (blur_off) webkit_user_content_manager_add_style_sheet(content, no_blur);
        serving = p->bytes;
        loaded = FALSE;
        gchar* uri = g_strdup_printf("bench://app/%s%s", p->name, p->query);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
        g_free(uri);
        while (!loaded) g_main_context_iteration(NULL, TRUE);
        run_for(2.5); /* the page settles: fonts, first frames, focus */
        const unsigned long long before = web_ticks();
        const gint64 t0 = g_get_monotonic_time();
        run_for(seconds);
        const double used = (double)(web_ticks() - before) / hz;
        const double elapsed = (g_get_monotonic_time() - t0) / 1e6;
        p->cpu[blur_off][r] = 100.0 * used / elapsed;
        printf("round %d %s%s: %.2f %% of a core\n", r + 1, p->name, blur_off ? " (no blur)" : "",
               p->cpu[blur_off][r]);
        fflush(stdout);
      }
    }
  }
  printf("\nweb process CPU at rest, %d rounds of %.1f s, median (min-max):\n", rounds, seconds);
  for (int i = 0; i < page_count; ++i) {
    Page* p = &pages[i];
    double ratio[64];
    for (int r = 0; r < rounds; ++r)
      ratio[r] = p->cpu[0][r] / (p->cpu[1][r] > 0.01 ? p->cpu[1][r] : 0.01);
    double lo[3] = {1e9, 1e9, 1e9}, hi[3] = {0, 0, 0};
    for (int r = 0; r < rounds; ++r) {
      const double v[3] = {p->cpu[0][r], p->cpu[1][r], ratio[r]};
      for (int k = 0; k < 3; ++k) {
        if (v[k] < lo[k]) lo[k] = v[k];
        if (v[k] > hi[k]) hi[k] = v[k];
      }
    }
    printf(
        "  %-12s %6.2f %% (%.2f-%.2f)   without blur %6.2f %% (%.2f-%.2f)   ratio %.2f "
        "(%.2f-%.2f)\n",
        p->name, median(p->cpu[0], rounds), lo[0], hi[0], median(p->cpu[1], rounds), lo[1], hi[1],
        median(ratio, rounds), lo[2], hi[2]);
  }
  gtk_widget_destroy(window);
  webkit_user_style_sheet_unref(no_blur);
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
