#include "zor/hooks/settings_text.hpp"

#include <algorithm>
#include <vector>

#include "common/core/json.hpp"

namespace zor::hooks::settings_text {

namespace {

using common::core::json::Json;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Member {
    std::string key;  // decoded
    std::size_t key_begin, key_end, value_begin, value_end;
};

// An object's members where they stand in the text; `open` and `close` are
// the offsets of its braces.
struct Object {
    std::size_t open = 0, close = 0;
    std::vector<Member> members;
};

// Offsets in text the strict reader has accepted; a scan that still meets
// something unexpected gives up (npos) rather than guess.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::size_t skip_blank(std::size_t i) const {
        while (i < s_.size() && blank(s_[i]))
            ++i;
        return i;
    }

    // Just past the string that opens at `i`.
    std::size_t string_end(std::size_t i) const {
        for (++i; i < s_.size(); ++i) {
            if (s_[i] == '\\')
                ++i;
            else if (s_[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    }

    // Just past the value that starts at `i`.
    std::size_t value_end(std::size_t i) const {
        if (i >= s_.size())
            return std::string_view::npos;
        if (s_[i] == '"')
            return string_end(i);
        if (s_[i] != '{' && s_[i] != '[') {
            while (i < s_.size() && !blank(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']')
                ++i;
            return i;
        }
        std::size_t depth = 0;
        for (; i < s_.size(); ++i) {
            const char c = s_[i];
            if (c == '"') {
                i = string_end(i);
                if (i == std::string_view::npos)
                    return i;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }

    std::optional<Object> object_at(std::size_t open) const {
        if (open >= s_.size() || s_[open] != '{')
            return std::nullopt;
        Object obj{open, 0, {}};
        std::size_t i = skip_blank(open + 1);
        while (i < s_.size() && s_[i] != '}') {
            Member m{};
            m.key_begin = i;
            m.key_end = string_end(i);
            if (m.key_end == std::string_view::npos)
                return std::nullopt;
            auto key = decode(s_.substr(i, m.key_end - i));
            if (!key)
                return std::nullopt;
            m.key = std::move(*key);
            i = skip_blank(m.key_end);
            if (i >= s_.size() || s_[i] != ':')
                return std::nullopt;
            m.value_begin = skip_blank(i + 1);
            m.value_end = value_end(m.value_begin);
            if (m.value_end == std::string_view::npos)
                return std::nullopt;
            obj.members.push_back(std::move(m));
            i = skip_blank(obj.members.back().value_end);
            if (i < s_.size() && s_[i] == ',')
                i = skip_blank(i + 1);
        }
        if (i >= s_.size())
            return std::nullopt;
        obj.close = i;
        return obj;
    }

    std::string_view text(std::size_t begin, std::size_t end) const { return s_.substr(begin, end - begin); }

    // The blanks that open the line holding offset `at`.
    std::string_view line_indent(std::size_t at) const {
        std::size_t start = s_.rfind('\n', at);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::size_t end = start;
        while (end < at && (s_[end] == ' ' || s_[end] == '\t'))
            ++end;
        return s_.substr(start, end - start);
    }

private:
    // A key as written, quotes included; escapes only through the JSON reader.
    static std::optional<std::string> decode(std::string_view token) {
        if (token.find('\\') == std::string_view::npos)
            return std::string(token.substr(1, token.size() - 2));
        Json key = Json::parse(token, nullptr, false);
        if (!key.is_string())
            return std::nullopt;
        return key.get<std::string>();
    }

    std::string_view s_;
};

// How an object spaces its members: the blanks after its brace, between
// members (after the comma), around the colon and before its closing brace.
struct Spacing {
    std::string lead, sep, colon, trail;
    std::string member_indent, step;  // pretty-printed: the members' indent and one level of it
    bool pretty = false;
};

Spacing spacing_of(const Scanner& sc, const Object& obj) {
    Spacing sp;
    if (obj.members.empty()) {
        sp.lead = std::string(sc.text(obj.open + 1, obj.close));
        sp.colon = ": ";
    } else {
        const Member& first = obj.members.front();
        sp.lead = std::string(sc.text(obj.open + 1, first.key_begin));
        sp.colon = std::string(sc.text(first.key_end, first.value_begin));
        sp.trail = std::string(sc.text(obj.members.back().value_end, obj.close));
        sp.sep = sp.lead;
        if (obj.members.size() > 1) {
            std::string_view between = sc.text(first.value_end, obj.members[1].key_begin);
            sp.sep = std::string(between.substr(between.find(',') + 1));
        }
    }
    sp.pretty = !obj.members.empty() && sp.lead.find('\n') != std::string::npos;
    if (sp.pretty) {
        sp.member_indent = sp.lead.substr(sp.lead.rfind('\n') + 1);
        const std::string_view own = sc.line_indent(obj.open);
        sp.step = sp.member_indent.size() > own.size() && sp.member_indent.starts_with(own)
                      ? sp.member_indent.substr(own.size())
                      : std::string("  ");
    }
    return sp;
}

// The spacing of a file with nothing to copy: pretty-printed, two spaces.
Spacing default_spacing() {
    Spacing sp;
    sp.colon = ": ";
    sp.pretty = true;
    sp.step = "  ";
    return sp;
}

using Pair = std::pair<std::string, std::string>;  // key and value, as JSON text

// A new object of `members`, standing as a member's value in an object spaced as `around`.
std::string render_object(const std::vector<Pair>& members, const Spacing& around) {
    std::string out = "{";
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0)
            out += ",";
        if (around.pretty)
            out += "\n" + around.member_indent + around.step;
        else
            out += k == 0 ? around.lead : around.sep;
        out += members[k].first + around.colon + members[k].second;
    }
    out += around.pretty ? "\n" + around.member_indent : around.trail;
    return out + "}";
}

// Members added after the last one of an object spaced as `sp`.
std::string appended(const std::vector<Pair>& members, const Spacing& sp) {
    std::string out;
    for (const auto& [key, value] : members)
        out += "," + sp.sep + key + sp.colon + value;
    return out;
}

std::string quoted(std::string_view text) { return common::core::json::dump_compact(Json(std::string(text))); }

struct Edit {
    std::size_t begin, end;
    std::string text;
};

}  // namespace

std::optional<std::string> with_env_values(std::string_view text, std::string_view zor, std::string_view live) {
    const Scanner sc(text);
    const std::size_t start = sc.skip_blank(text.starts_with(BOM) ? BOM.size() : 0);
    auto root = sc.object_at(start);
    if (!root)
        return std::nullopt;
    const Spacing root_spacing = spacing_of(sc, *root);
    const std::vector<Pair> both{{"\"ZOR\"", quoted(zor)}, {"\"LIVE\"", quoted(live)}};

    std::vector<Edit> edits;
    auto env = std::find_if(root->members.begin(), root->members.end(), [](const Member& m) { return m.key == "env"; });
    if (root->members.empty()) {
        Spacing inner = default_spacing();
        inner.member_indent = inner.step;
        const std::string env_object = render_object(both, inner);
        edits.push_back({root->open, root->close + 1, render_object({{"\"env\"", env_object}}, default_spacing())});
    } else if (env == root->members.end()) {
        edits.push_back({root->members.back().value_end, root->members.back().value_end,
                         appended({{"\"env\"", render_object(both, root_spacing)}}, root_spacing)});
    } else if (auto obj = sc.object_at(env->value_begin); !obj || obj->members.empty()) {
        edits.push_back({env->value_begin, env->value_end, render_object(both, root_spacing)});
    } else {
        std::vector<Pair> missing;
        for (const auto& [key, value] : both) {
            const std::string_view name = std::string_view(key).substr(1, key.size() - 2);
            auto it = std::find_if(obj->members.begin(), obj->members.end(),
                                   [&](const Member& m) { return m.key == name; });
            if (it != obj->members.end())
                edits.push_back({it->value_begin, it->value_end, value});
            else
                missing.push_back({key, value});
        }
        if (!missing.empty())
            edits.push_back({obj->members.back().value_end, obj->members.back().value_end,
                             appended(missing, spacing_of(sc, *obj))});
    }
    // From the end backwards, so the offsets of the earlier edits still hold.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out(text);
    for (const Edit& e : edits)
        out.replace(e.begin, e.end - e.begin, e.text);
    return out;
}

}  // namespace zor::hooks::settings_text
