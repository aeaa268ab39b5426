// The smallest GTK + WebKitGTK program that opens an 88 × 88 window on a URL: the baseline the
// start-up and page-command benchmarks compare the overlay with.
//
//   brindlemar_plain_window [--reply] URL
//
// With --reply the page gets the bare form of a native call: a message handler that answers at
// once with what it was sent, window.webkit.messageHandlers.reply.postMessage(value).
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

gboolean reply_at_once(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                       gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

} // namespace

int main(int argc, char **argv) {
  if (!gtk_init_check(&argc, &argv))
    return 2;
  const bool reply = argc == 3 && std::strcmp(argv[1], "--reply") == 0;
  if (argc != (reply ? 3 : 2))
    return 2;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 88, 88);
  gtk_window_set_title(GTK_WINDOW(window), "plain");
  GtkWidget *view = webkit_web_view_new();
  if (reply) {
    WebKitUserContentManager *content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "reply",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::reply",
                     G_CALLBACK(reply_at_once), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
