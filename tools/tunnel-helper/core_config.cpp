/*
 * Decides whether JSON core configuration may run under CAP_NET_ADMIN, returning the first reason
 * it may not, or an empty string. check parses the text and runs unclearKeys over the whole tree,
 * then walks the top-level sections: inbounds and outbounds item by item through their own checks,
 * and every other section through forbiddenIn. Forbidden names are matched case-insensitively,
 * which holds only because unclearKeys has already refused non-ASCII keys and keys that collide
 * once lower-cased.
 */
#include "core_config.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

namespace CoreConfig
{

namespace
{

using Json = nlohmann::json;

const std::set<std::string> kSections = {"log",      "api",       "stats",   "policy",
                                         "inbounds", "outbounds", "routing", "dns"};
const std::set<std::string> kInbounds = {"socks", "http", "dokodemo-door"};
const std::set<std::string> kOutbounds = {"vless", "vmess",    "trojan",  "shadowsocks",
                                          "socks", "hysteria", "freedom", "blackhole"};
// Keys that reach the capability (or a listener) wherever they appear; `listen` is checked on
// the inbounds themselves.
// Lower case: the cores' JSON decoding matches keys to fields regardless of case.
const std::set<std::string> kForbidden = {"sockopt",   "sendthrough", "customsockopt",
                                          "interface", "mark",        "tproxy",
                                          "listen",    "dialerproxy", "tcpfastopen"};

// tolower gets unsigned char values so that a negative char is never passed to it.
std::string lower(std::string key)
{
    for (char &c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Keys the checks below and the core read alike: plain ASCII (Go's case folding also takes
// the Kelvin sign for k and the long s for s) and never two that differ only in case, of which
// the core would take whichever comes last.
std::string unclearKeys(const Json &node, int depth = 0)
{
    // This depth limit also bounds forbiddenIn, which has none of its own and runs only after this
    // check has passed.
    if (depth > 32)
        return "the configuration is nested too deeply";
    if (node.is_object()) {
        std::set<std::string> seen;
        for (const auto &[key, value] : node.items()) {
            for (const char c : key) {
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                    return "a key is not plain ASCII";
            }
            // Example: "Mark" after "mark" in the same object lowers to a key already seen and is
            // refused. seen is per object, so the same key in two objects is fine.
            if (!seen.insert(lower(key)).second)
                return "key \"" + key + "\" is given twice";
            if (std::string why = unclearKeys(value, depth + 1); !why.empty())
                return why;
        }
    } else if (node.is_array()) {
        for (const Json &item : node) {
            if (std::string why = unclearKeys(item, depth + 1); !why.empty())
                return why;
        }
    }
    return {};
}

// Example: {"rules":[{"Mark":1}]} under "routing" returns "\"Mark\" is not allowed (routing)". The
// first forbidden key found, at any depth, ends the search.
std::string forbiddenIn(const Json &node, const std::string &where)
{
    if (node.is_object()) {
        for (const auto &[key, value] : node.items()) {
            if (kForbidden.count(lower(key)))
                return "\"" + key + "\" is not allowed (" + where + ")";
            if (std::string why = forbiddenIn(value, where); !why.empty())
                return why;
        }
    } else if (node.is_array()) {
        for (const Json &item : node) {
            if (std::string why = forbiddenIn(item, where); !why.empty())
                return why;
        }
    }
    return {};
}

// A missing key and a non-string value both give an empty string, and either then fails the
// comparison with a required protocol or address.
std::string text(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tunnel inbounds' socket option, exactly as the client writes it, on the session's ports.
std::string checkStream(const Json &inbound, int port, const SessionPorts &session)
{
    const Json &stream = inbound["streamSettings"];
    const std::string protocol = text(inbound, "protocol");
    const Json redirect = {{"sockopt", {{"tproxy", "redirect"}}}};
    const Json tproxy = {{"sockopt", {{"tproxy", "tproxy"}}}};
    // The JSON values must be wholly equal. The stream settings are exactly
    // {"sockopt":{"tproxy":"redirect"}} on the session's TCP port, or the tproxy form on its UDP
    // port, with no other keys.
    if (protocol == "dokodemo-door" && port == session.tcp && stream == redirect)
        return {};
    if (protocol == "dokodemo-door" && session.udp != 0 && port == session.udp && stream == tproxy)
        return {};
    return "an inbound's stream settings are not the session's";
}

std::string checkInbound(const Json &inbound, const SessionPorts &session)
{
    if (!inbound.is_object())
        return "an inbound is not an object";
    if (!kInbounds.count(text(inbound, "protocol")))
        return "inbound protocol \"" + text(inbound, "protocol") + "\" is not allowed";
    if (text(inbound, "listen") != "127.0.0.1")
        return "inbounds must listen on 127.0.0.1";
    const auto port = inbound.find("port");
    // is_number_unsigned excludes negative and floating values, so only the whole numbers 1 to
    // 65535 pass.
    if (port == inbound.end() || !port->is_number_unsigned() || *port == 0 || *port > 65535)
        return "an inbound's port is not a port number";
    for (const auto &[key, value] : inbound.items()) {
        // listen is itself a forbidden key, so it may appear only here, at the inbound's top
        // level.
        if (key == "listen" || key == "port")
            continue;
        std::string why = key == "streamSettings" ? checkStream(inbound, *port, session)
                                                  : forbiddenIn(value, "inbounds");
        if (!why.empty())
            return why;
    }
    return {};
}

std::string checkOutbound(const Json &outbound)
{
    if (!outbound.is_object())
        return "an outbound is not an object";
    if (!kOutbounds.count(text(outbound, "protocol")))
        return "outbound protocol \"" + text(outbound, "protocol") + "\" is not allowed";
    const Json direct = {{"sockopt", {{"mark", kDirectMark}}}};
    const auto stream = outbound.find("streamSettings");
    // The exemption covers only a freedom outbound whose stream settings equal exactly the one
    // direct mark. Only that key is removed; the rest of the outbound is still searched.
    if (text(outbound, "protocol") == "freedom" && stream != outbound.end() && *stream == direct) {
        Json rest = outbound;
        rest.erase("streamSettings");
        return forbiddenIn(rest, "outbounds");
    }
    return forbiddenIn(outbound, "outbounds");
}

} // namespace

std::string check(const std::string &text, const SessionPorts &session)
{
    if (text.size() > kMaxSize)
        return "the configuration is too large";
    // Parsing without exceptions gives a discarded value for malformed text instead of throwing.
    const Json config = Json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return "the configuration is not a JSON object";
    if (std::string why = unclearKeys(config); !why.empty())
        return why;
    for (const auto &[key, value] : config.items()) {
        // Section names are compared exactly, without lower-casing.
        if (!kSections.count(key))
            return "section \"" + key + "\" is not allowed";
        std::string why;
        if (key == "inbounds" || key == "outbounds") {
            if (!value.is_array())
                return key + " is not a list";
            for (const Json &item : value) {
                why = key == "inbounds" ? checkInbound(item, session) : checkOutbound(item);
                if (!why.empty())
                    return why;
            }
        } else {
            why = forbiddenIn(value, key);
        }
        if (!why.empty())
            return why;
    }
    return {};
}

} // namespace CoreConfig
