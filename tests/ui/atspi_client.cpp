// An assistive-technology client, as a screen reader is one: it reads the
// accessible tree of one running application over AT-SPI (D-Bus), invokes its
// actions, types into its fields and collects the events it sends. The window
// tests run it as a child process and speak to it one JSON line at a time on
// standard input and output:
//
//   {"op":"tree"}                                   → {"tree": node}
//   {"op":"act","role":R,"name":N,"action":A}      → {"found": n, "done": bool}
//   {"op":"set-text","role":R,"name":N,"text":T}   → {"found": n, "done": bool}
//   {"op":"events"}                                 → {"events": [...]} (and forgets them)
//
// A node is {"role","name","description","states":[…],"actions":[…],"text"?,
// "children":[…]}. "act" and "set-text" address the one showing node of that
// role and name; they do nothing when there is not exactly one.
//
// Usage: atspi_client PID   (the application's process id)

#include <atspi/atspi.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

int targetPid = 0;
AtspiAccessible *application = nullptr;
json pendingEvents = json::array();
GMainLoop *mainLoop = nullptr;

std::string takeString(gchar *text)
{
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

void forget(GError *&error)
{
    if (error != nullptr)
        g_clear_error(&error);
}

std::string roleOf(AtspiAccessible *node)
{
    GError *error = nullptr;
    std::string role = takeString(atspi_accessible_get_role_name(node, &error));
    forget(error);
    return role;
}

std::string nameOf(AtspiAccessible *node)
{
    GError *error = nullptr;
    std::string name = takeString(atspi_accessible_get_name(node, &error));
    forget(error);
    return name;
}

json statesOf(AtspiAccessible *node)
{
    json states = json::array();
    AtspiStateSet *set = atspi_accessible_get_state_set(node);
    if (set == nullptr)
        return states;
    GArray *types = atspi_state_set_get_states(set);
    auto *enumClass = static_cast<GEnumClass *>(g_type_class_ref(atspi_state_type_get_type()));
    for (guint i = 0; i < types->len; ++i) {
        const GEnumValue *value = g_enum_get_value(enumClass, g_array_index(types, AtspiStateType, i));
        if (value != nullptr)
            states.push_back(value->value_nick);
    }
    g_type_class_unref(enumClass);
    g_array_free(types, TRUE);
    g_object_unref(set);
    return states;
}

bool showing(AtspiAccessible *node)
{
    AtspiStateSet *set = atspi_accessible_get_state_set(node);
    if (set == nullptr)
        return false;
    const bool shown = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
    g_object_unref(set);
    return shown;
}

// Calls `visit` with each child of `node`, which lies at `depth`.
template <typename Visit>
void forEachChild(AtspiAccessible *node, int depth, const Visit &visit)
{
    GError *error = nullptr;
    // A screen reader's tree is shallow; a bound keeps a cycle from hanging the client.
    const gint count = depth < 64 ? atspi_accessible_get_child_count(node, &error) : 0;
    forget(error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, &error);
        forget(error);
        if (child == nullptr)
            continue;
        visit(child);
        g_object_unref(child);
    }
}

json describe(AtspiAccessible *node, int depth)
{
    GError *error = nullptr;
    json out;
    out["role"] = roleOf(node);
    out["name"] = nameOf(node);
    out["description"] = takeString(atspi_accessible_get_description(node, &error));
    forget(error);
    out["states"] = statesOf(node);

    json actions = json::array();
    if (AtspiAction *action = atspi_accessible_get_action_iface(node)) {
        const gint count = atspi_action_get_n_actions(action, &error);
        forget(error);
        for (gint i = 0; i < count; ++i) {
            actions.push_back(takeString(atspi_action_get_action_name(action, i, &error)));
            forget(error);
        }
        g_object_unref(action);
    }
    out["actions"] = actions;

    if (AtspiText *text = atspi_accessible_get_text_iface(node)) {
        const gint count = atspi_text_get_character_count(text, &error);
        forget(error);
        out["text"] = takeString(atspi_text_get_text(text, 0, count, &error));
        forget(error);
        g_object_unref(text);
    }

    json children = json::array();
    forEachChild(node, depth, [&](AtspiAccessible *child) { children.push_back(describe(child, depth + 1)); });
    out["children"] = children;
    return out;
}

// The showing nodes of this role and name, in tree order (references owned by the caller).
void collect(AtspiAccessible *node, const std::string &role, const std::string &name,
             std::vector<AtspiAccessible *> &found, int depth)
{
    if (showing(node) && roleOf(node) == role && nameOf(node) == name)
        found.push_back(static_cast<AtspiAccessible *>(g_object_ref(node)));
    forEachChild(node, depth, [&](AtspiAccessible *child) { collect(child, role, name, found, depth + 1); });
}

bool invoke(AtspiAccessible *node, const std::string &actionName)
{
    AtspiAction *action = atspi_accessible_get_action_iface(node);
    if (action == nullptr)
        return false;
    GError *error = nullptr;
    bool done = false;
    const gint count = atspi_action_get_n_actions(action, &error);
    forget(error);
    for (gint i = 0; i < count && !done; ++i) {
        if (takeString(atspi_action_get_action_name(action, i, &error)) == actionName) {
            forget(error);
            done = atspi_action_do_action(action, i, &error);
        }
        forget(error);
    }
    g_object_unref(action);
    return done;
}

bool setText(AtspiAccessible *node, const std::string &text)
{
    AtspiEditableText *editable = atspi_accessible_get_editable_text_iface(node);
    if (editable == nullptr)
        return false;
    GError *error = nullptr;
    const bool done = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
    forget(error);
    g_object_unref(editable);
    return done;
}

json onOne(const json &request, bool (*operation)(AtspiAccessible *, const std::string &), const std::string &argument)
{
    std::vector<AtspiAccessible *> found;
    atspi_accessible_clear_cache(application);
    collect(application, request.value("role", ""), request.value("name", ""), found, 0);
    const bool done = found.size() == 1 && operation(found.front(), argument);
    for (AtspiAccessible *node : found)
        g_object_unref(node);
    return json{{"found", found.size()}, {"done", done}};
}

json answer(const json &request)
{
    const std::string op = request.value("op", "");
    if (op == "tree") {
        atspi_accessible_clear_cache(application);
        return json{{"tree", describe(application, 0)}};
    }
    if (op == "act")
        return onOne(request, invoke, request.value("action", ""));
    if (op == "set-text")
        return onOne(request, setText, request.value("text", ""));
    if (op == "events")
        return json{{"events", std::exchange(pendingEvents, json::array())}};
    return json{{"error", "unknown op"}};
}

void onEvent(AtspiEvent *event, void *)
{
    GError *error = nullptr;
    if (event->source != nullptr
        && static_cast<int>(atspi_accessible_get_process_id(event->source, &error)) == targetPid) {
        pendingEvents.push_back(json{{"type", event->type != nullptr ? event->type : ""},
                                     {"detail1", event->detail1},
                                     {"role", roleOf(event->source)},
                                     {"name", nameOf(event->source)}});
    }
    forget(error);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

gboolean onRequest(GIOChannel *channel, GIOCondition, gpointer)
{
    gchar *line = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, &error);
    forget(error);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_free(line);
        g_main_loop_quit(mainLoop);
        return FALSE;
    }
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
        const json request = json::parse(std::string(line, length), nullptr, false);
        const json reply = request.is_discarded() ? json{{"error", "not JSON"}} : answer(request);
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    g_free(line);
    return TRUE;
}

// The application registers with the accessibility bus once its bridge is up.
AtspiAccessible *findApplication()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        AtspiAccessible *desktop = atspi_get_desktop(0);
        GError *error = nullptr;
        const gint count = atspi_accessible_get_child_count(desktop, &error);
        forget(error);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible *candidate = atspi_accessible_get_child_at_index(desktop, i, &error);
            forget(error);
            if (candidate == nullptr)
                continue;
            const guint pid = atspi_accessible_get_process_id(candidate, &error);
            forget(error);
            if (static_cast<int>(pid) == targetPid) {
                g_object_unref(desktop);
                return candidate;
            }
            g_object_unref(candidate);
        }
        g_object_unref(desktop);
        g_usleep(50 * 1000);
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: atspi_client PID\n");
        return 2;
    }
    targetPid = std::atoi(argv[1]);
    if (atspi_init() > 1) {
        std::fprintf(stderr, "atspi_client: no accessibility bus\n");
        return 1;
    }
    // The application answers from its own event loop, which may be busy for a moment.
    atspi_set_timeout(10000, 10000);
    application = findApplication();
    if (application == nullptr) {
        std::fprintf(stderr, "atspi_client: application %d not on the accessibility bus\n", targetPid);
        return 1;
    }
    // Every read asks the application: a screen reader's cache is not what is tested.
    atspi_accessible_set_cache_mask(application, ATSPI_CACHE_NONE);

    AtspiEventListener *listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
    GError *error = nullptr;
    for (const char *type : {"object:state-changed:showing", "object:state-changed:focused"}) {
        atspi_event_listener_register(listener, type, &error);
        forget(error);
    }

    mainLoop = g_main_loop_new(nullptr, FALSE);
    GIOChannel *input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onRequest, nullptr);
    std::cout << json{{"ready", true}}.dump() << std::endl;
    g_main_loop_run(mainLoop);
    // No orderly goodbye to the bus: it would wait on an application that is
    // itself waiting for this process to end.
    return 0;
}
