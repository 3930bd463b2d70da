#include "ir/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/float_text.hpp"

namespace wendlemoor {

namespace json_detail {

char* write_string(char* p, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    *p++ = '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case 0x08: *p++ = 'b'; break;
            case 0x09: *p++ = 't'; break;
            case 0x0A: *p++ = 'n'; break;
            case 0x0C: *p++ = 'f'; break;
            case 0x0D: *p++ = 'r'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[c >> 4];
                *p++ = hex[c & 0xF];
        }
    }
    *p++ = '"';
    return p;
}

char* write_u64(char* p, std::uint64_t value) { return std::to_chars(p, p + U64_ROOM, value).ptr; }

char* write_f64(char* p, double value) {
    if (!std::isfinite(value)) return put(p, "null");
    return json_number_chars(p, value);
}

void Sink::grow(std::size_t n) {
    std::size_t size = std::max({out_.size() * 2, used_ + n, std::size_t{256}});
    // Room the caller reserved is used up before the string is moved: doubling past it copied
    // the half gigabyte of a large forest's text (a CPU's half second, with no stop check
    // inside) into a buffer twice its size.
    if (size > out_.capacity() && used_ + n <= out_.capacity()) size = out_.capacity();
    // The bytes past `used_` are written before they are read, and cut off at the end.
    out_.resize_and_overwrite(size, [](char*, std::size_t count) { return count; });
}

}  // namespace json_detail

void append_json_string(std::string& out, std::string_view text) {
    json_detail::Sink sink(out);
    sink.commit(json_detail::write_string(sink.room(json_detail::string_room(text.size())), text));
}

void append_json_u64(std::string& out, std::uint64_t value) {
    json_detail::Sink sink(out);
    sink.commit(json_detail::write_u64(sink.room(json_detail::U64_ROOM), value));
}

void append_json_f64(std::string& out, double value) {
    json_detail::Sink sink(out);
    sink.commit(json_detail::write_f64(sink.room(json_detail::F64_ROOM), value));
}

void write_model_package_ir_json(std::string& out, const ModelPackageIr& ir, JsonLayout layout,
                                 const StopSignal* stop) {
    write_json(out, ir, layout, stop);
}

}  // namespace wendlemoor
