#pragma once
// The road from the engine (gtk_app.cpp) into its pages through the web-process extension
// (web_extension/page_road.cpp): what the two sides say to each other, written and read here
// for both. Both are built from this tree together; the version guards against a running
// program meeting a module of another build (an upgrade replaced the files while the program
// ran), which then stays silent, and the engine falls back to scripts.
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace shell::gtk::page_road {

inline constexpr std::uint32_t kVersion = 3;

// The extension's initialisation data: (version, the bridge's global name in the pages).
inline constexpr const char kInitType[] = "(us)";

// UI process → web process: hand a batch of channel messages to the main frame's bridge, as
// `window[global].__deliver(token, [[channel, index, message], ...])`. Parameters: (document
// token, the batch's items). An item is (channel, index, bytes?, payload): a message that is an
// array of integers from 0 to 255 written without spaces (every audio frame) travels as those
// bytes, a third of its text, which keeps a frame's message small enough for the engine to
// carry inline instead of through shared memory it maps for each large message; any other
// message travels as its JSON text.
inline constexpr const char kDeliver[] = "deliver";
inline constexpr const char kDeliverType[] = "(sa(ttbay))";
// The reply to kDeliver: (whether the bridge's __deliver was called). False when the main
// frame's current document has no bridge. A web process without the extension answers with
// WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE instead.
inline constexpr const char kDeliveredType[] = "(b)";

// UI process → web process, once a document has committed: no parameters, one file descriptor,
// the web process's end of a socket (SOCK_SEQPACKET) of the page's own. The engine then writes
// each batch to it as one packet, the kDeliver parameters serialised (g_variant_get_data),
// which the extension reads on its main loop and hands on as it does kDeliver: each batch
// spares the engine's message round trip (its dispatch through the web process's message
// thread and its reply), which alone costs about what evaluating a script does. A new socket
// replaces the page's last one. The reply: kDeliveredType, true once the socket is taken.
inline constexpr const char kOpen[] = "open";
// A batch larger than this goes as kDeliver (a packet must fit the socket's send buffer).
inline constexpr gsize kMaxPacket = 128 * 1024;

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The bytes of `json` when it is an array of integers from 0 to 255 in their shortest form,
// without spaces ("[0,17,255]"), written out again exactly by append_bytes_json; false for
// anything else (which then travels as text).
inline bool as_bytes(std::string_view json, std::string& bytes) {
  bytes.clear();
  if (json.size() < 2 || json.front() != '[' || json.back() != ']') return false;
  if (json.size() == 2) return true;
  int value = 0;
  int digits = 0;
  for (std::size_t i = 1; i < json.size(); ++i) {
    const char c = json[i];
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;  // a leading zero
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if ((c == ',' || c == ']') && digits > 0) {
      bytes.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
      if (c == ']' && i + 1 != json.size()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// `bytes` written as the JSON array of their values, as as_bytes read them.
inline void append_bytes_json(std::string& out, const guint8* bytes, gsize size) {
  out += '[';
  for (gsize i = 0; i < size; ++i) {
    if (i > 0) out += ',';
    const unsigned v = bytes[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  out += ']';
}

// One item of a kDeliver batch: its channel, its index, and its message, either as bytes or as
// JSON text.
struct Item {
  guint64 channel = 0;
  guint64 index = 0;
  bool bytes = false;
  const guint8* data = nullptr;
  gsize size = 0;
};

// Calls `each(item)` for each item of a kDeliver message's a(ttbay), in order.
template <class Each>
void for_each_item(GVariant* items, Each&& each) {
  GVariantIter iter;
  g_variant_iter_init(&iter, items);
  gboolean bytes = FALSE;
  GVariant* payload = nullptr;
  Item item;
  while (g_variant_iter_next(&iter, "(ttb@ay)", &item.channel, &item.index, &bytes, &payload)) {
    item.bytes = bytes;
    item.data =
        static_cast<const guint8*>(g_variant_get_fixed_array(payload, &item.size, sizeof(guint8)));
    each(std::as_const(item));
    g_variant_unref(payload);
  }
}

// The items of a kDeliver message as the batch's JSON text: [[channel, index, message], ...];
// with `bytes_as_null`, a message that travelled as bytes is written as null, for the reader to
// put in its array itself.
inline std::string batch_json(GVariant* items, bool bytes_as_null = false) {
  std::string out;
  out.reserve(g_variant_get_size(items) * 4 + 16);
  out += '[';
  bool first = true;
  for_each_item(items, [&](const Item& item) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += std::to_string(item.channel);
    out += ',';
    out += std::to_string(item.index);
    out += ',';
    if (item.bytes && bytes_as_null) {
      out += "null";
    } else if (item.bytes) {
      append_bytes_json(out, item.data, item.size);
    } else {
      out.append(reinterpret_cast<const char*>(item.data), item.size);
    }
    out += ']';
  });
  out += ']';
  return out;
}

}  // namespace shell::gtk::page_road
