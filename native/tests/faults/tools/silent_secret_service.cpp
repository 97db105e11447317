// A Secret Service that never answers: it claims the service's name on the bus whose address it
// is given and drops every method call that reaches it, so a caller waits for as long as its own
// time limit lets it. It runs until a signal ends it.
//
//   silent_secret_service <bus address>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr guint32 kDoNotQueue = 4;    // RequestName flag: fail at once when the name is taken
constexpr guint32 kPrimaryOwner = 1;  // RequestName answer: the name is ours

// Runs on GDBus's message thread before any dispatch: a call dropped here gets no reply at all,
// not even the error that GDBus sends for a call that no object handles.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "silent_secret_service: %s: %s\n", what,
               error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: silent_secret_service <bus address>\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return fail("cannot connect to the bus", error);
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);

  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kSecretServiceName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return fail("cannot claim the name", error);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != kPrimaryOwner) {
    std::fprintf(stderr, "silent_secret_service: %s is owned by another process\n",
                 kSecretServiceName);
    return 1;
  }
  for (;;) ::pause();
}
