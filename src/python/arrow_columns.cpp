/*
 * Gathers rows into typed column buffers and hands them to Python through the Arrow C data
 * interface, without copying values at export. Building comes first: the add functions and
 * end_list grow the value, offset and validity vectors of a column. The finished columns then move
 * into one shared, constant export, which packs validity into bitmaps. arrow_struct_object wraps
 * that export in a capsule and returns a Python object whose __arrow_c_array__ builds a new schema
 * and array tree on each call. The arrays point into the shared vectors and each holds a share of
 * the export, so the buffers outlive the Python object if a consumer still needs them.
 */
#include "python/arrow_columns.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace wendlemoor::python {

namespace {

// The Arrow C data interface structures, as the interface fixes them.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    // Null once the structure has been released or its contents moved elsewhere; whoever frees the
    // structure tests this first.
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

constexpr std::int64_t ARROW_FLAG_NULLABLE = 2;

// Buffers of no bytes still get a valid address.
const std::int64_t empty_buffer[1] = {0};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

ArrowColumn::ArrowColumn(std::string name, Kind kind) : name_(std::move(name)), kind_(kind) {}

// Offset columns get one slot more than rows, since n rows are bounded by n + 1 offsets. Text
// bytes and list elements are not reserved for, as the row count does not tell how many there will
// be.
void ArrowColumn::reserve(std::size_t rows) {
    valid_.reserve(rows);
    if (kind_ == Kind::Int64) ints_.reserve(rows);
    if (kind_ == Kind::Float64) floats_.reserve(rows);
    if (kind_ != Kind::Int64 && kind_ != Kind::Float64) offsets_.reserve(rows + 1);
}

// Offsets are 32-bit, so the largest end that can be stored is 2147483647. A larger one clears
// fits_ and is still pushed in truncated form, which keeps one offset per row but makes the
// offsets meaningless; nothing here sets fits_ back.
void ArrowColumn::push_offset(std::vector<std::int32_t>& offsets, std::size_t end) {
    if (end > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) fits_ = false;
    offsets.push_back(static_cast<std::int32_t>(end));
}

// A null still takes a slot in every buffer that is indexed by row, or later rows would shift.
// Fixed-width kinds store a zero; the others repeat the current end, which gives the row zero
// length. Adding "ab", null, "c" to a text column pushes the ends 2, 2, 3.
void ArrowColumn::add_null() {
    valid_.push_back(0);
    ++nulls_;
    switch (kind_) {
        case Kind::Int64: ints_.push_back(0); break;
        case Kind::Float64: floats_.push_back(0.0); break;
        case Kind::Utf8: push_offset(offsets_, bytes_.size()); break;
        case Kind::ListInt64: push_offset(offsets_, ints_.size()); break;
        // List offsets count elements, not bytes. element_offsets_ has one entry more than there
        // are elements, hence the minus one.
        case Kind::ListUtf8: push_offset(offsets_, element_offsets_.size() - 1); break;
    }
}

// Marks a whole row valid along with the value, so it serves Int64 columns and not the elements of
// a list, whose row is closed by end_list.
void ArrowColumn::add_int(std::int64_t value) {
    mark_valid();
    ints_.push_back(value);
}

void ArrowColumn::add_float(double value) {
    mark_valid();
    floats_.push_back(value);
}

void ArrowColumn::add_text(std::string_view text) {
    mark_valid();
    bytes_.append(text);
    push_offset(offsets_, bytes_.size());
}

// Adds an element to the list still open, so no row is marked valid and offsets_ stays as it is
// until end_list.
void ArrowColumn::add_element_text(std::string_view text) {
    bytes_.append(text);
    push_offset(element_offsets_, bytes_.size());
}

// Closes the row over the elements added since the previous row ended. With no elements added the
// end repeats, as it does for a null, and only the validity flag tells an empty list from a null
// one. In a ListUtf8 column, "a", "b", end_list, end_list pushes 2 and then 2.
void ArrowColumn::end_list() {
    mark_valid();
    push_offset(offsets_, kind_ == Kind::ListInt64 ? ints_.size() : element_offsets_.size() - 1);
}

// ---------------------------------------------------------------------------------------------
// Export

// The finished columns with their validity bitmaps, shared by every array exported from them.
struct ArrowExport {
    std::vector<ArrowColumn> columns;
    // Indexed like columns. Exported arrays hold raw pointers into both, so neither may change
    // once the export is built.
    std::vector<std::vector<std::uint8_t>> bitmaps;  // empty for a column without nulls
    std::int64_t length = 0;

    // Packing asks `stop` (optional) between stretches of rows: a model of millions of nodes
    // packs millions of bits per column.
    ArrowExport(std::vector<ArrowColumn> c, const StopSignal* stop) : columns(std::move(c)) {
        // The first column gives the length of the whole struct, so all columns must have the same
        // number of rows.
        length = columns.empty() ? 0 : columns.front().length();
        bitmaps.resize(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const ArrowColumn& column = columns[i];
            if (column.null_count() == 0) continue;
            std::vector<std::uint8_t>& bits = bitmaps[i];
            const std::vector<std::uint8_t>& valid = column.valid();
            // Rounds up to whole bytes: 9 rows take 2 bytes. All bits start as null and only valid
            // rows are set below.
            bits.assign((valid.size() + 7) / 8, 0);
            for (std::size_t begin = 0; begin < valid.size(); begin += ROWS_PER_ASK) {
                if (stop_requested(stop)) throw_python_error(true);
                const std::size_t end = std::min(valid.size(), begin + ROWS_PER_ASK);
                // Arrow numbers bits from the least significant one: row 10 is bit 2 of byte 1.
                for (std::size_t r = begin; r < end; ++r)
                    if (valid[r]) bits[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
            }
        }
    }

    // A multiple of 8: a stretch fills whole bytes.
    static constexpr std::size_t ROWS_PER_ASK = std::size_t{1} << 16;
};

namespace {

// An empty vector may report a null data pointer, so a size of zero is answered with the
// placeholder's address instead. Validity does not go through here, because there a null pointer
// has a meaning of its own: no nulls.
const void* address(const void* p, std::size_t size) { return size == 0 ? empty_buffer : p; }

// Schemas: each node owns its texts and children.
struct SchemaNode {
    std::string format;
    std::string name;
    std::vector<ArrowSchema*> children;
};

// Frees what the schema owns but not the schema structure itself, which belongs to the caller: a
// parent's release for a child, the capsule destructor for the root.
void release_schema(ArrowSchema* schema) {
    auto* node = static_cast<SchemaNode*>(schema->private_data);
    for (ArrowSchema* child : node->children) {
        // A consumer may have moved a child out, leaving its release null. Its contents are then
        // the consumer's to release, but the structure was allocated here and is still deleted.
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    delete node;
    // The interface marks a released structure by a null release, which also keeps the capsule
    // destructor from releasing it twice.
    schema->release = nullptr;
}

void fill_schema(ArrowSchema* schema, std::string format, std::string name, std::int64_t flags,
                 std::vector<ArrowSchema*> children) {
    // The pointers must be taken from the node after the move, not from the parameters: a short
    // string keeps its characters inside the object, so moving it changes their address.
    auto* node = new SchemaNode{std::move(format), std::move(name), std::move(children)};
    *schema = ArrowSchema{node->format.c_str(), node->name.c_str(), nullptr, flags,
                          static_cast<std::int64_t>(node->children.size()),
                          node->children.empty() ? nullptr : node->children.data(), nullptr, release_schema, node};
}

ArrowSchema* new_schema(std::string format, std::string name, std::int64_t flags,
                        std::vector<ArrowSchema*> children = {}) {
    auto* schema = new ArrowSchema{};
    fill_schema(schema, std::move(format), std::move(name), flags, std::move(children));
    return schema;
}

// Arrays: each node keeps the shared buffers alive and owns its children.
struct ArrayNode {
    // Child arrays hold their own share too, so one that is moved out stays usable after its
    // parent is released.
    std::shared_ptr<const ArrowExport> keep;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
};

// Works as release_schema does; deleting the node also drops its share of the export, and the last
// share to go frees the column buffers.
void release_array(ArrowArray* array) {
    auto* node = static_cast<ArrayNode*>(array->private_data);
    for (ArrowArray* child : node->children) {
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    delete node;
    array->release = nullptr;
}

// Takes ownership of the children. The buffer list lives in the node, while the buffers it points
// to belong to the export. The offset is zero, as each array starts at the first row of its
// vectors.
void fill_array(ArrowArray* array, const std::shared_ptr<const ArrowExport>& keep, std::int64_t length,
                std::int64_t null_count, std::vector<const void*> buffers, std::vector<ArrowArray*> children = {}) {
    auto* node = new ArrayNode{keep, std::move(buffers), std::move(children)};
    *array = ArrowArray{length,
                        null_count,
                        0,
                        static_cast<std::int64_t>(node->buffers.size()),
                        static_cast<std::int64_t>(node->children.size()),
                        node->buffers.empty() ? nullptr : node->buffers.data(),
                        node->children.empty() ? nullptr : node->children.data(),
                        nullptr,
                        release_array,
                        node};
}

ArrowArray* new_array(const std::shared_ptr<const ArrowExport>& keep, std::int64_t length, std::int64_t null_count,
                      std::vector<const void*> buffers, std::vector<ArrowArray*> children = {}) {
    auto* array = new ArrowArray{};
    fill_array(array, keep, length, null_count, std::move(buffers), std::move(children));
    return array;
}

// One column's schema and array.
std::pair<ArrowSchema*, ArrowArray*> export_column(const std::shared_ptr<const ArrowExport>& data, std::size_t i) {
    using Kind = ArrowColumn::Kind;
    const ArrowColumn& c = data->columns[i];
    const std::int64_t length = c.length();
    // No value at all, zero rows included: no type can be told from the values.
    if (c.null_count() == length) {
        // The null type has no buffers, not even validity, so the list is empty and the null count
        // equals the length.
        return {new_schema("n", c.name(), ARROW_FLAG_NULLABLE), new_array(data, length, length, {})};
    }
    const std::vector<std::uint8_t>& bits = data->bitmaps[i];
    // A column without nulls has no bitmap, and Arrow reads a null validity pointer as every row
    // being valid.
    const void* validity = bits.empty() ? nullptr : bits.data();
    const void* offsets = address(c.offsets().data(), c.offsets().size());
    switch (c.kind()) {
        case Kind::Int64:
            return {new_schema("l", c.name(), ARROW_FLAG_NULLABLE),
                    new_array(data, length, c.null_count(), {validity, address(c.ints().data(), c.ints().size())})};
        case Kind::Float64:
            return {new_schema("g", c.name(), ARROW_FLAG_NULLABLE),
                    new_array(data, length, c.null_count(), {validity, address(c.floats().data(), c.floats().size())})};
        case Kind::Utf8:
            return {new_schema("u", c.name(), ARROW_FLAG_NULLABLE),
                    new_array(data, length, c.null_count(), {validity, offsets, address(c.bytes().data(), c.bytes().size())})};
        case Kind::ListInt64: {
            const auto elements = static_cast<std::int64_t>(c.ints().size());
            ArrowSchema* item = new_schema("l", "item", ARROW_FLAG_NULLABLE);
            // The child's length is the element count over all rows. Only whole rows can be null,
            // so its null count is 0 and it has no validity.
            ArrowArray* values = new_array(data, elements, 0, {nullptr, address(c.ints().data(), c.ints().size())});
            return {new_schema("+l", c.name(), ARROW_FLAG_NULLABLE, {item}),
                    new_array(data, length, c.null_count(), {validity, offsets}, {values})};
        }
        case Kind::ListUtf8: {
            // Three layers: the row offsets select elements, the element offsets select bytes.
            // This child has its own length, one less than its offsets.
            const auto elements = static_cast<std::int64_t>(c.element_offsets().size() - 1);
            ArrowSchema* item = new_schema("u", "item", ARROW_FLAG_NULLABLE);
            ArrowArray* values = new_array(data, elements, 0,
                                           {nullptr, c.element_offsets().data(), address(c.bytes().data(), c.bytes().size())});
            return {new_schema("+l", c.name(), ARROW_FLAG_NULLABLE, {item}),
                    new_array(data, length, c.null_count(), {validity, offsets}, {values})};
        }
    }
    panic("unknown Arrow column kind");
}

constexpr const char* EXPORT_CAPSULE = "wendlemoor.arrow_export";

// The contents of a capsule being freed, under whatever name a consumer gave it. A capsule may
// be freed while an exception is pending (Ctrl-C's among them): the look-up keeps it, and a
// failure of the look-up itself (which a capsule cannot give) is dropped with the restore.
void* freed_capsule_contents(PyObject* capsule) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    void* contents = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
    PyErr_Restore(type, value, traceback);
    return contents;
}

void destroy_schema_capsule(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(freed_capsule_contents(capsule));
    if (schema == nullptr) return;
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void destroy_array_capsule(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(freed_capsule_contents(capsule));
    if (array == nullptr) return;
    if (array->release != nullptr) array->release(array);
    delete array;
}

// Drops only the capsule's share; arrays exported earlier keep theirs.
void destroy_export_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<const ArrowExport>*>(freed_capsule_contents(capsule));
}

// __arrow_c_array__(requested_schema=None): a fresh schema and array over the shared buffers.
// The columns have one fixed form, so a requested schema is not looked at.
PyObject* arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        static const char* keywords[] = {"requested_schema", nullptr};
        PyObject* requested = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_array__", const_cast<char**>(keywords),
                                         &requested)) {
            throw_python_error();
        }
        const auto& data = *static_cast<std::shared_ptr<const ArrowExport>*>(PyCapsule_GetPointer(self, EXPORT_CAPSULE));
        if (!data) throw_python_error();

        std::vector<ArrowSchema*> field_schemas;
        std::vector<ArrowArray*> field_arrays;
        field_schemas.reserve(data->columns.size());
        field_arrays.reserve(data->columns.size());
        for (std::size_t i = 0; i < data->columns.size(); ++i) {
            auto [schema, array] = export_column(data, i);
            field_schemas.push_back(schema);
            field_arrays.push_back(array);
        }
        auto* schema = new ArrowSchema{};
        // The root is a struct with one child per column. Its flags are 0, not nullable, since a
        // row of the table itself is never null.
        fill_schema(schema, "+s", "", 0, std::move(field_schemas));
        Ref schema_capsule = Ref::steal(PyCapsule_New(schema, "arrow_schema", destroy_schema_capsule));
        if (!schema_capsule) {
            // Without a capsule no destructor will run, so the tree is released by hand here. Once
            // the capsule exists it owns the schema, also when a later step fails.
            schema->release(schema);
            delete schema;
            throw_python_error();
        }
        auto* array = new ArrowArray{};
        // A struct array has a single buffer, its validity, absent here because no row is null as
        // a whole.
        fill_array(array, data, data->length, 0, {nullptr}, std::move(field_arrays));
        Ref array_capsule = Ref::steal(PyCapsule_New(array, "arrow_array", destroy_array_capsule));
        if (!array_capsule) {
            array->release(array);
            delete array;
            throw_python_error();
        }
        // The tuple takes its own references, so the capsules live on when the two local ones are
        // dropped.
        return Ref::check(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get())).release();
    });
}

// Python keeps a pointer to this definition in the function object, so it must have static
// lifetime.
PyMethodDef arrow_c_array_method = {"__arrow_c_array__", as_cfunction(arrow_c_array),
                                    METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

Ref arrow_struct_object(std::vector<ArrowColumn> columns, const StopSignal* stop) {
    // A capsule holds only a plain pointer, so the shared pointer itself is put on the heap and
    // destroy_export_capsule deletes it.
    auto* shared = new std::shared_ptr<const ArrowExport>(std::make_shared<const ArrowExport>(std::move(columns), stop));
    Ref capsule = Ref::steal(PyCapsule_New(shared, EXPORT_CAPSULE, destroy_export_capsule));
    if (!capsule) {
        delete shared;
        throw_python_error();
    }
    // The capsule becomes the function's self, which is how arrow_c_array finds the export; the
    // function's reference keeps it alive.
    Ref method = Ref::check(PyCFunction_New(&arrow_c_array_method, capsule.get()));
    Ref types = Ref::check(PyImport_ImportModule("types"));
    Ref namespace_type = Ref::check(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
    Ref empty = Ref::check(PyTuple_New(0));
    Ref keywords = Ref::check(PyDict_New());
    if (PyDict_SetItemString(keywords.get(), "__arrow_c_array__", method.get()) != 0) throw_python_error();
    // Amounts to SimpleNamespace(__arrow_c_array__=method), an object that offers the method as a
    // plain attribute.
    return Ref::check(PyObject_Call(namespace_type.get(), empty.get(), keywords.get()));
}

}  // namespace wendlemoor::python
