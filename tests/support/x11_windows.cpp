/*
 * Queries and drives the X server the Qt application is connected to, over the XCB connection Qt
 * already holds. Each public function first fetches that connection and returns a neutral value
 * when the app is not on X11. It then looks up atoms by name, finds matching top-level windows
 * through windowsOf, and sends requests or reads properties. Replies are freed through Reply, and
 * each function that sends requests flushes them before returning.
 */
#include "support/x11_windows.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

namespace
{

// Ownership wrapper for XCB reply structs, which are allocated by the library and released with
// free.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T> Reply<T> owned(T *reply)
{
    return Reply<T>(reply, &std::free);
}

// Interns name with only_if_exists off, so the server creates the atom if needed; a failed request
// yields XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    auto reply = owned(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

// Reads up to 1024 32-bit units of the property from offset 0, requiring the given type; no reply
// gives an empty array, and the bytes are copied out before the reply is freed.
QByteArray property(xcb_connection_t *c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    auto reply = owned(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1024), nullptr));
    if (!reply)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

} // namespace

namespace
{

// The viewable top-level windows of process `pid` titled `title`.
QList<xcb_window_t> windowsOf(xcb_connection_t *c, qint64 pid, const QString &title)
{
    // Only the first screen's root is searched, and only its direct children; children of those
    // children are never examined.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t netWmPid = atom(c, "_NET_WM_PID");
    const xcb_atom_t netWmName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");

    QList<xcb_window_t> found;
    auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree)
        return found;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = children[i];
        auto attributes = owned(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        // Windows that are not viewable, or whose attributes cannot be read, are skipped before
        // any property is fetched.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        const QByteArray pidValue = property(c, window, netWmPid, XCB_ATOM_CARDINAL);
        // _NET_WM_PID must be exactly one 32-bit value equal to pid; a missing or differently
        // sized property skips the window.
        if (pidValue.size() != 4 || *reinterpret_cast<const quint32 *>(pidValue.constData()) != pid)
            continue;
        // The title must equal the UTF-8 _NET_WM_NAME exactly; a window without one reads as an
        // empty string and matches only an empty title.
        if (QString::fromUtf8(property(c, window, netWmName, utf8)) != title)
            continue;
        found << window;
    }
    return found;
}

xcb_connection_t *connection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

int X11Windows::requestClose(qint64 pid, const QString &title)
{
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(c, "WM_DELETE_WINDOW");
    int asked = 0;
    for (const xcb_window_t window : windowsOf(c, pid, title)) {
        // Builds the WM_PROTOCOLS client message: format 32, the WM_DELETE_WINDOW atom in the
        // first data word and the current time in the second; zero-initialising leaves every other
        // field empty.
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = deleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Sent straight to the window with propagate off and no event mask, so the event goes to
        // the window's own client.
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
        ++asked;
    }
    // The count is of messages sent, not of windows that closed; closing is up to the receiving
    // client.
    xcb_flush(c);
    return asked;
}

QSize X11Windows::iconSize(qint64 pid, const QString &title)
{
    xcb_connection_t *c = connection();
    if (!c)
        return {};
    const xcb_atom_t netWmIcon = atom(c, "_NET_WM_ICON");
    // The first matching window whose icon holds at least a width and a height decides the result;
    // later windows are tried only when earlier ones have none.
    for (const xcb_window_t window : windowsOf(c, pid, title)) {
        // Width and height of the first image, then its pixels.
        const QByteArray icon = property(c, window, netWmIcon, XCB_ATOM_CARDINAL);
        if (icon.size() >= 8) {
            // _NET_WM_ICON begins with the width and then the height as 32-bit values, so the
            // first two words give the first image's size.
            const auto *size = reinterpret_cast<const quint32 *>(icon.constData());
            return QSize(int(size[0]), int(size[1]));
        }
    }
    return {};
}

bool X11Windows::pressKey(quint32 keysym)
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    const xcb_setup_t *setup = xcb_get_setup(c);
    // Covers every keycode the server defines; for example, min 8 and max 255 give 248 codes.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = owned(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr));
    if (!map)
        return false;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int perCode = map->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
        // Only the first keysym of each keycode, the unmodified one, is compared, so a symbol
        // reachable only with a modifier is not found.
        if (syms[i * perCode] != keysym)
            continue;
        // The first matching keycode is pressed and released through the XTEST extension at the
        // current server time, then flushed so the input goes out before returning.
        const auto code = uint8_t(setup->min_keycode + i);
        xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c);
        return true;
    }
    return false;
}

bool X11Windows::removeRootProperty(const char *name)
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Deleting an absent property has no effect in X, so this returns true whenever a connection
    // exists, without checking any outcome.
    xcb_delete_property(c, root, atom(c, name));
    xcb_flush(c);
    return true;
}
