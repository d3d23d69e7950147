// The JSON writer: a sink that writes what it is told as the library writes
// a scan result, fed here from a tree.
#include <cstdio>
#include <vector>

#include "saved.h"
#include "utf8.h"

namespace {

// Turns sink calls into the text of a scan result document, appended to the caller's string.
// root() writes the root's members, each enter() opens an object (a file's is closed at once), and
// leave() closes the innermost open directory, the root's last. listed_ records, for each open
// directory, whether its "children" array has begun.
class text_writer : public doc_sink {
public:
    explicit text_writer(std::string &out) : out_(out) {}

    bool root(const doc_root &r) override
    {
        char time[32];
        // One decimal place, as the library writes the time: 12.34 becomes "12.3".
        snprintf(time, sizeof time, "%.1f", r.scan_time_ms);
        out_ += "{\"path\":";
        out_ += sv_quote(r.path);
        number(",\"total_size\":", r.size);
        number(",\"total_files\":", r.files);
        number(",\"total_dirs\":", r.dirs);
        out_ += ",\"scan_time_ms\":";
        out_ += time;
        // The root's object stays open: its "children" array, if any, and its closing brace come
        // from the leave() that ends the root.
        listed_.push_back(false);
        return true;
    }
    bool enter(const doc_node &n) override
    {
        // The first entry of a directory opens its "children" array, and later ones only add a
        // comma; a directory with no entries gets no "children" member at all.
        out_ += listed_.back() ? ",{\"name\":" : ",\"children\":[{\"name\":";
        listed_.back() = true;
        out_ += sv_quote(n.name);
        number(",\"size\":", n.size);
        number(",\"files\":", n.files);
        if (n.is_dir) {
            out_ += ",\"is_dir\":true";
            listed_.push_back(false);
        } else {
            out_ += ",\"is_dir\":false}";
        }
        return true;
    }
    bool leave() override
    {
        // The list of entries, when there was one, and the object.
        out_ += listed_.back() ? "]}" : "}";
        listed_.pop_back();
        return true;
    }

private:
    std::string &out_;
    std::vector<bool> listed_;  // each open directory: an entry written in it

    void number(const char *member, uint64_t n)
    {
        out_ += member;
        out_ += std::to_string(n);
    }
};

}  // namespace

std::string sv_quote(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = (unsigned char)ch;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : "";
            if (c != '\n' && c != '\r' && c != '\t') {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string sv_quote_bytes(std::string_view s)
{
    std::string clean;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t n = s.size(), i = 0; i < n;) {
        // utf8_len_n gives 0 for an ill-formed sequence, and the run of bytes utf8_bad_len_n
        // measures then becomes a single UTF8_REPLACEMENT.
        size_t len = utf8_len_n(p + i, n - i);
        if (len == 0) {
            clean += UTF8_REPLACEMENT;
            i += utf8_bad_len_n(p + i, n - i);
        } else {
            clean.append(s.data() + i, len);
            i += len;
        }
    }
    return sv_quote(clean);
}

std::string sv_text(const sv_tree &t)
{
    std::string out;
    // A capacity hint only: every name plus about 64 bytes of members per entry.
    out.reserve(t.names.size() + t.entries.size() * 64);
    text_writer w(out);
    // A feed the writer can't finish gives an empty string, never a partial document.
    if (!sv_feed(t, w))
        return {};
    return out;
}
