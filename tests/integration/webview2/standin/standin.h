#pragma once
// The tests' stand-in for the WebView2 runtime: a DLL named WebView2Loader.dll with the loader's
// two exports, implementing the runtime's interfaces in process. It records what the host calls
// and plays the events a test asks for. Everything runs on the thread that created the
// environment (the host's UI thread); completions arrive as posted messages, as they do from the
// real runtime.
#ifdef QV_STANDIN_BUILD
#define QV_STANDIN_API extern "C" __declspec(dllexport)
#else
#define QV_STANDIN_API extern "C" __declspec(dllimport)
#endif

// Everything recorded so far, one JSON object per host call or played outcome, as a JSON array.
// The text stays valid until the next call into the stand-in.
QV_STANDIN_API const char* standin_record();
// Starts afresh for a new host: record, filters, requests (numbered from 1 again), messages.
QV_STANDIN_API void standin_clear_record();

// A request from the page: plays WebResourceRequested when `uri` matches a filter the host added
// (returns the request's number) or answers nothing (returns 0). `headers`: "Name: value" lines.
QV_STANDIN_API int standin_request(const char* uri, const char* method, const char* headers,
                                   const char* body);
// The answer to a played request as JSON ({"status","reason","headers","body"}), or null while
// the host has not answered (a deferral still open).
QV_STANDIN_API const char* standin_response(int request);

// A navigation the page starts: NavigationStarting, then (unless cancelled) the document request
// when a filter matches and NavigationCompleted. Returns the document request's number, 0 when
// no filter matched, -1 when the host cancelled.
QV_STANDIN_API int standin_navigate(const char* uri);
// A navigation played as the scripted page's "navigate" step describes it (a JSON object: uri,
// redirects, status, fail, download, hold). Returns as standin_navigate does.
QV_STANDIN_API int standin_play_navigation(const char* how);
// window.open(uri): returns whether the host marked the request handled.
QV_STANDIN_API int standin_new_window(const char* uri);
// A permission request of `kind`: returns the state the host set.
QV_STANDIN_API int standin_permission(int kind);
// A process of `kind` (COREWEBVIEW2_PROCESS_FAILED_KIND) ended.
QV_STANDIN_API void standin_process_failed(int kind);
// The page's title changed / the page called window.close().
QV_STANDIN_API void standin_title(const char* title);
QV_STANDIN_API void standin_close_request();
// The page posts `json` with window.chrome.webview.postMessage: from the top-level document
// (`frame` null or empty) it reaches WebMessageReceived with the current document as its source
// (returns 1; 0 when no handler is registered); from a child frame document at `frame` it never
// does (returns 0); with web messages disabled when the document loaded, postMessage throws
// (returns -1).
QV_STANDIN_API int standin_post_message(const char* json, const char* frame);
// The messages posted into the current page (PostWebMessageAsJson), as a JSON array of texts.
QV_STANDIN_API const char* standin_messages();
