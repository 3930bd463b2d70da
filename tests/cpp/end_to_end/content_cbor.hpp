#pragma once
// Buffered JSON content written as CBOR the way the IR writer writes each kind, so that a
// test can read the same document from both encodings.
#include <gtest/gtest.h>

#include "artifact/cbor_writer.hpp"
#include "ir/buffered.hpp"

namespace wendlemoor::content_test {  // shared by the tests that read a document both ways

inline void write_cbor(CborWriter& w, const BufferedContent& v) {
    using K = BufferedContent::Kind;
    switch (v.kind) {
        case K::Unit: w.write_null(); return;
        case K::Bool: w.write_bool(v.boolean); return;
        case K::U64: w.write_unsigned(v.unsigned_value); return;
        case K::I64: w.write_signed(v.signed_value); return;
        case K::F64: w.write_float(v.float_value); return;
        case K::Str:
        case K::String: w.write_text(v.text()); return;
        case K::Seq:
            w.write_array_header(v.children.size());
            for (const BufferedContent& c : v.children) write_cbor(w, c);
            return;
        case K::Map:
            w.write_map_header(v.entries.size());
            for (const BufferedEntry& e : v.entries) {
                write_cbor(w, e.key);
                write_cbor(w, e.value);
            }
            return;
        default: FAIL() << "no JSON value has this kind";
    }
}

}  // namespace wendlemoor::content_test
