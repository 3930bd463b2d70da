/*
 * Answers row, column and batch reads for a table held either as dense columns or as sparse lists
 * of the rows that hold a one. TableAccess supplies general versions of the batch reads: they use
 * a raw array when the view offers one and otherwise go row by row, so a new kind of view works
 * before it overrides them. Table picks its path by testing dense_, and in the sparse case answers
 * from a binary search or a zero fill. Positions into features, columns, dense values and targets
 * are checked and panic when out of range, while failures of building or copying travel as
 * DataError values, whose messages are also written here. The column data is shared and constant,
 * and deep_copy makes independent storage.
 */
#include "data/table.hpp"

#include <algorithm>
#include <string>

#include "support/errors.hpp"
#include "support/panic.hpp"

namespace wendlemoor {

namespace {

// The lists a table's positions index.
constexpr ListOf FEATURES{"feature", "features of the table"};
// Binned columns and their sources are numbered alike, so checks on either list name this one.
constexpr ListOf COLUMNS{"column", "columns of the table"};
constexpr ListOf TARGETS{"row", "targets of the table"};
constexpr ListOf COLUMN_BINS{"row", "bins of the column"};
constexpr ListOf FEATURE_VALUES{"row", "values of the feature"};

// An index equal to len is already out: with len 3, index 2 passes and 3 panics. With len 0 no
// index passes.
inline void check_index(std::size_t index, std::size_t len, ListOf list) {
    if (index >= len) [[unlikely]] panic_beyond(list, index, len);
}

// The list must be in ascending order, or the binary search can miss a row that is there. A row
// number that is not in the list, however large, gives false; there is no range check here.
bool row_listed(const std::vector<std::size_t>& rows, std::size_t row) {
    return std::binary_search(rows.begin(), rows.end(), row);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DataError

std::string DataError::message() const {
    using std::to_string;
    // The set has no catch-all handler, so a new alternative in DataError::Variant fails to
    // compile until it gets its own message. std::visit also needs one return type from all
    // handlers, which is why the plain literal of Interrupted is wrapped in std::string.
    return std::visit(
        overloaded{
            [](const DataError::LengthMismatch& e) {
                return "Mismatched lengths: X has " + to_string(e.rows) + " rows while y has " +
                       to_string(e.values) + " values.";
            },
            [](const DataError::RaggedRow& e) {
                return "Ragged row at index " + to_string(e.index) + ": expected " +
                       to_string(e.expected) + " columns, found " + to_string(e.found) + ".";
            },
            [](const DataError::NonBinarySparseColumn& e) {
                return "SparseTable requires binary features, but column " + to_string(e.column) +
                       " contains non-binary values.";
            },
            [](const DataError::InvalidBins& e) {
                // The upper limit is printed from MAX_BINS, so the text follows the constant if it
                // changes.
                return "Invalid bins value " + to_string(e.value) +
                       ". Expected 'auto' or an integer between 1 and " + to_string(MAX_BINS) +
                       ".";
            },
            [](const DataError::TooLarge& e) {
                return "Table too large: " + to_string(e.n_features) + " features with " +
                       to_string(e.canaries) + " canary rounds over " + to_string(e.n_rows) +
                       " rows cannot be stored.";
            },
            [](const DataError::OutOfMemory& e) {
                return "Not enough memory for a table of " + to_string(e.n_rows) + " rows and " +
                       to_string(e.n_columns) + " binned columns.";
            },
            [](const DataError::Interrupted&) { return std::string("Building the table was interrupted."); },
        },
        value);
}

bool DataError::is_memory_error() const {
    return std::holds_alternative<DataError::TooLarge>(value) ||
           std::holds_alternative<DataError::OutOfMemory>(value);
}

// ---------------------------------------------------------------------------------------------
// TableAccess defaults

BinsSetting TableAccess::bins_setting() const {
    // Unlike the other defaults here, this one has no neutral answer to fall back on, so a view
    // whose callers ask for the setting must override it.
    panic("bins_setting is not forwarded by this table view");
}

// The empty view says there is no bin array to read directly; the batch reads below then take
// their row-by-row path.
BinnedColumnView TableAccess::binned_column_view(std::size_t) const { return {}; }

// Writes the bin of rows[i] to out[i], so out needs room for rows.size() entries. Rows may repeat
// and come in any order.
void TableAccess::gather_binned(std::size_t column, std::span<const std::size_t> rows,
                                std::uint16_t* out) const {
    BinnedColumnView view = binned_column_view(column);
    const std::size_t n = rows.size();
    // Without a direct array each bin costs one call of binned_value.
    if (view.storage == BinStorage::None) {
        for (std::size_t i = 0; i < n; ++i) out[i] = binned_value(column, rows[i]);
        return;
    }
    // Row indices are checked like binned_value would; the check is one compare per row.
    const std::size_t limit = view.n_rows;
    // A null map means that row r sits at data[r]. With a map {4, 0, 2}, row 1 is read from
    // data[0]. The range check below is on the row number as given, before it is mapped.
    const std::size_t* map = view.row_map;
    // The width is chosen once, outside the loops, so each loop reads a single element type and
    // widens to 16 bits where needed.
    if (view.storage == BinStorage::U8) {
        const std::uint8_t* data = view.u8();
        for (std::size_t i = 0; i < n; ++i) {
            check_index(rows[i], limit, COLUMN_BINS);
            out[i] = data[map ? map[rows[i]] : rows[i]];
        }
    } else {
        const std::uint16_t* data = view.u16();
        for (std::size_t i = 0; i < n; ++i) {
            check_index(rows[i], limit, COLUMN_BINS);
            out[i] = data[map ? map[rows[i]] : rows[i]];
        }
    }
}

// Same scheme as gather_binned: read the raw array if target_data gives one, else ask target_value
// for each row.
void TableAccess::gather_targets(std::span<const std::size_t> rows, double* out) const {
    const double* data = target_data();
    const std::size_t n = rows.size();
    if (data == nullptr) {
        for (std::size_t i = 0; i < n; ++i) out[i] = target_value(rows[i]);
        return;
    }
    // The array is trusted to hold n_rows() values, so that count is the bound for every row read
    // from it.
    const std::size_t limit = n_rows();
    for (std::size_t i = 0; i < n; ++i) {
        check_index(rows[i], limit, TARGETS);
        out[i] = data[rows[i]];
    }
}

// One feature_value call per row; an override can look the feature up once for the whole batch, as
// Table does.
void TableAccess::gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                                        double* out) const {
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = feature_value(feature, rows[i]);
}

// Null sends gather_targets to target_value. An override that returns a pointer must give n_rows()
// doubles in row order, because gather_targets indexes it by row number.
const double* TableAccess::target_data() const { return nullptr; }

// Fills out[0] to out[n_rows() - 1] with the whole column, by a plain copy when the bins lie in
// row order, through the row map when there is one, and in chunks through gather_binned otherwise.
void TableAccess::read_binned_column(std::size_t column, std::uint16_t* out) const {
    BinnedColumnView view = binned_column_view(column);
    const std::size_t n = n_rows();
    // The direct paths read exactly n entries without a check per row, so they are taken only when
    // the view covers exactly n rows. Any other length goes through gather_binned, which checks
    // each row against the view.
    if (view.storage != BinStorage::None && view.n_rows == n) {
        if (view.row_map == nullptr) {
            if (view.storage == BinStorage::U8) {
                // The copy widens each byte to 16 bits, so it is an element-wise conversion and
                // not a block copy.
                std::copy(view.u8(), view.u8() + n, out);
            } else {
                std::copy(view.u16(), view.u16() + n, out);
            }
        } else {
            // Mapped rows need not be adjacent in the data, so each one is looked up on its own.
            for (std::size_t r = 0; r < n; ++r) out[r] = view.at(r);
        }
        return;
    }
    constexpr std::size_t CHUNK = 1024;
    std::size_t rows[CHUNK];
    for (std::size_t start = 0; start < n; start += CHUNK) {
        // The last chunk may be short: 2500 rows give chunks of 1024, 1024 and 452, starting at 0,
        // 1024 and 2048. With no rows the loop does not run and out is left alone.
        std::size_t len = std::min(CHUNK, n - start);
        for (std::size_t i = 0; i < len; ++i) rows[i] = start + i;
        // gather_binned writes from the start of the pointer it is given, so the offset places
        // each chunk behind the one before.
        gather_binned(column, std::span<const std::size_t>(rows, len), out + start);
    }
}

void TableAccess::read_feature_column(std::size_t feature, double* out) const {
    const std::size_t n = n_rows();
    // Chunks of row numbers keep the virtual gather without a per-call allocation of n indices.
    constexpr std::size_t CHUNK = 1024;
    // The buffer lives on the stack and is refilled for each chunk, so its size does not depend on
    // the number of rows.
    std::size_t rows[CHUNK];
    for (std::size_t start = 0; start < n; start += CHUNK) {
        std::size_t len = std::min(CHUNK, n - start);
        for (std::size_t i = 0; i < len; ++i) rows[i] = start + i;
        // This call reaches the override of the actual view, so a class that only speeds up the
        // gather also speeds up the whole-column read.
        gather_feature_values(feature, std::span<const std::size_t>(rows, len), out + start);
    }
}

// ---------------------------------------------------------------------------------------------
// Columns

FeatureValues FeatureValues::float64(std::shared_ptr<const std::vector<double>> values) {
    // Takes a share of the vector without copying its values. kind_ decides which of the two
    // pointers the other methods dereference, so it must be set together with the matching one,
    // and the pointer must not be null.
    FeatureValues f;
    f.kind_ = Kind::Float64;
    f.doubles_ = std::move(values);
    return f;
}

FeatureValues FeatureValues::boolean(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    FeatureValues f;
    f.kind_ = Kind::Boolean;
    f.bytes_ = std::move(bytes);
    return f;
}

std::size_t FeatureValues::size() const {
    return kind_ == Kind::Float64 ? doubles_->size() : bytes_->size();
}

// Both kinds read as a double. A Boolean byte is tested for nonzero, so a byte of 1 and a byte of
// 7 both give 1.0.
double FeatureValues::value(std::size_t row) const {
    if (kind_ == Kind::Float64) {
        check_index(row, doubles_->size(), FEATURE_VALUES);
        return (*doubles_)[row];
    }
    check_index(row, bytes_->size(), FEATURE_VALUES);
    return (*bytes_)[row] ? 1.0 : 0.0;
}

// A column of the other kind gives an empty span, because its doubles_ pointer was never set. The
// span does not own the values and is valid only while the shared vector lives.
std::span<const double> FeatureValues::float64_values() const {
    return kind_ == Kind::Float64 ? std::span<const double>(*doubles_) : std::span<const double>();
}

std::span<const std::uint8_t> FeatureValues::boolean_bytes() const {
    return kind_ == Kind::Boolean ? std::span<const std::uint8_t>(*bytes_)
                                  : std::span<const std::uint8_t>();
}

// UInt8 and Boolean columns both keep their bins in bytes_ and differ only in kind_, which is why
// the methods below single out UInt16 and treat the other two alike.
BinnedColumn BinnedColumn::uint8(std::shared_ptr<const std::vector<std::uint8_t>> bins) {
    BinnedColumn c;
    c.kind_ = Kind::UInt8;
    c.bytes_ = std::move(bins);
    return c;
}

BinnedColumn BinnedColumn::uint16(std::shared_ptr<const std::vector<std::uint16_t>> bins) {
    BinnedColumn c;
    c.kind_ = Kind::UInt16;
    c.wide_ = std::move(bins);
    return c;
}

BinnedColumn BinnedColumn::boolean(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    BinnedColumn c;
    c.kind_ = Kind::Boolean;
    c.bytes_ = std::move(bytes);
    return c;
}

std::size_t BinnedColumn::size() const {
    return kind_ == Kind::UInt16 ? wide_->size() : bytes_->size();
}

// The stored byte is returned as it is, for Boolean columns too; it is not reduced to 0 or 1 as
// FeatureValues::value does.
std::uint16_t BinnedColumn::bin(std::size_t row) const {
    if (kind_ == Kind::UInt16) {
        check_index(row, wide_->size(), COLUMN_BINS);
        return (*wide_)[row];
    }
    check_index(row, bytes_->size(), COLUMN_BINS);
    return (*bytes_)[row];
}

// Answers for Boolean columns as well as UInt8, so a caller that must tell them apart has to look
// at kind(). A UInt16 column gives an empty span.
std::span<const std::uint8_t> BinnedColumn::u8_values() const {
    return kind_ == Kind::UInt16 ? std::span<const std::uint8_t>()
                                 : std::span<const std::uint8_t>(*bytes_);
}

std::span<const std::uint16_t> BinnedColumn::u16_values() const {
    return kind_ == Kind::UInt16 ? std::span<const std::uint16_t>(*wide_)
                                 : std::span<const std::uint16_t>();
}

// The view holds a raw pointer into the shared vector and keeps nothing alive, so it must not
// outlive the column's storage.
BinnedColumnView BinnedColumn::view() const {
    BinnedColumnView v;
    if (kind_ == Kind::UInt16) {
        v.storage = BinStorage::U16;
        v.data = wide_->data();
        v.n_rows = wide_->size();
    } else {
        v.storage = BinStorage::U8;
        // Boolean bins look like any other bytes in the view; this flag is what keeps the
        // difference visible.
        v.binary = kind_ == Kind::Boolean;
        v.data = bytes_->data();
        v.n_rows = bytes_->size();
    }
    return v;
}

// Compares the contents and not the pointers, but the kind comes first: bins 0, 1 stored as UInt8
// are not equal to bins 0, 1 stored as Boolean. The early return also ensures that both sides have
// the same pointer set before it is dereferenced.
bool operator==(const BinnedColumn& a, const BinnedColumn& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == BinnedColumn::Kind::UInt16) return *a.wide_ == *b.wide_;
    return *a.bytes_ == *b.bytes_;
}

// ---------------------------------------------------------------------------------------------
// Table

Table::Table(BinsSetting bins, DenseColumns columns, std::vector<FeatureSource> sources,
             std::shared_ptr<const std::vector<double>> y, std::size_t n_rows,
             std::size_t n_features, std::size_t canaries)
    : bins_(bins),
      dense_(std::make_shared<const DenseColumns>(std::move(columns))),
      sources_(std::make_shared<const std::vector<FeatureSource>>(std::move(sources))),
      y_(std::move(y)),
      n_rows_(n_rows),
      n_features_(n_features),
      canaries_(canaries) {}

// Leaves dense_ empty, as the dense constructor leaves sparse_ empty. The methods below test only
// dense_ and otherwise dereference sparse_, so exactly one of the two must be set. sources needs
// one entry per binned column, since it is looked up by column number.
Table::Table(BinsSetting bins, SparseColumns columns, std::vector<FeatureSource> sources,
             std::shared_ptr<const std::vector<double>> y, std::size_t n_rows,
             std::size_t n_features, std::size_t canaries)
    : bins_(bins),
      sparse_(std::make_shared<const SparseColumns>(std::move(columns))),
      sources_(std::make_shared<const std::vector<FeatureSource>>(std::move(sources))),
      y_(std::move(y)),
      n_rows_(n_rows),
      n_features_(n_features),
      canaries_(canaries) {}

std::size_t Table::max_bins() const { return bins_.max_bins(); }

// Takes a feature number, not a column number: the original values and the binned columns are
// separate lists. In a sparse table a feature with the list {2, 5} gives 1.0 for row 5 and 0.0 for
// row 3.
double Table::feature_value(std::size_t feature, std::size_t row) const {
    if (dense_) {
        check_index(feature, dense_->feature_values.size(), FEATURES);
        return dense_->feature_values[feature].value(row);
    }
    check_index(feature, sparse_->feature_values.size(), FEATURES);
    return row_listed(*sparse_->feature_values[feature], row) ? 1.0 : 0.0;
}

// A sparse feature is binary by its form, yet the index is still checked so that a wrong one
// panics in both kinds of table.
bool Table::is_binary_feature(std::size_t feature) const {
    if (dense_) {
        check_index(feature, dense_->feature_values.size(), FEATURES);
        return dense_->feature_values[feature].kind() == FeatureValues::Kind::Boolean;
    }
    check_index(feature, sparse_->feature_values.size(), FEATURES);
    return true;
}

// A sparse column has only the bins 0 and 1, with 1 for the rows in its list.
std::uint16_t Table::binned_value(std::size_t column, std::size_t row) const {
    if (dense_) {
        check_index(column, dense_->binned_columns.size(), COLUMNS);
        return dense_->binned_columns[column].bin(row);
    }
    check_index(column, sparse_->binned_columns.size(), COLUMNS);
    return row_listed(*sparse_->binned_columns[column], row) ? 1 : 0;
}

// An empty result means the column is not binary, which is different from a false value in a
// binary column.
std::optional<bool> Table::binary_value(std::size_t column, std::size_t row) const {
    if (dense_) {
        check_index(column, dense_->binned_columns.size(), COLUMNS);
        const BinnedColumn& c = dense_->binned_columns[column];
        if (c.kind() != BinnedColumn::Kind::Boolean) {
            // No bin is read on this path, so the row is checked by hand; otherwise a row out of
            // range would quietly give an empty result here but panic in a Boolean column.
            check_index(row, c.size(), COLUMN_BINS);
            return std::nullopt;
        }
        return c.bin(row) != 0;
    }
    check_index(column, sparse_->binned_columns.size(), COLUMNS);
    return row_listed(*sparse_->binned_columns[column], row);
}

FeatureSource Table::column_source(std::size_t column) const {
    check_index(column, sources_->size(), COLUMNS);
    return (*sources_)[column];
}

bool Table::is_binary_column(std::size_t column) const {
    if (dense_) {
        check_index(column, dense_->binned_columns.size(), COLUMNS);
        return dense_->binned_columns[column].kind() == BinnedColumn::Kind::Boolean;
    }
    check_index(column, sparse_->binned_columns.size(), COLUMNS);
    return true;
}

double Table::target_value(std::size_t row) const {
    check_index(row, y_->size(), TARGETS);
    return (*y_)[row];
}

bool Table::is_canary(std::size_t column) const {
    check_index(column, sources_->size(), COLUMNS);
    return (*sources_)[column].is_canary();
}

// Sparse columns have no bin per row to point at, so they give the empty view once the index is
// checked, and callers have to use the gather or read methods.
BinnedColumnView Table::binned_column_view(std::size_t column) const {
    if (dense_) {
        check_index(column, dense_->binned_columns.size(), COLUMNS);
        return dense_->binned_columns[column].view();
    }
    check_index(column, sparse_->binned_columns.size(), COLUMNS);
    return {};
}

void Table::gather_binned(std::size_t column, std::span<const std::size_t> rows,
                          std::uint16_t* out) const {
    if (dense_) {
        // The qualified name calls the base version directly; a plain call would come back to this
        // override without end. The base then fetches the dense view through binned_column_view.
        TableAccess::gather_binned(column, rows, out);
        return;
    }
    check_index(column, sparse_->binned_columns.size(), COLUMNS);
    const std::vector<std::size_t>& list = *sparse_->binned_columns[column];
    // The list is looked up once and then searched for each row, so the wanted rows need no order
    // of their own.
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = row_listed(list, rows[i]) ? 1 : 0;
}

void Table::gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                                  double* out) const {
    if (!dense_) {
        check_index(feature, sparse_->feature_values.size(), FEATURES);
        const std::vector<std::size_t>& list = *sparse_->feature_values[feature];
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = row_listed(list, rows[i]) ? 1.0 : 0.0;
        return;
    }
    check_index(feature, dense_->feature_values.size(), FEATURES);
    const FeatureValues& f = dense_->feature_values[feature];
    // The kind is tested once for the batch, which leaves only the row check and the read in each
    // loop.
    if (f.kind() == FeatureValues::Kind::Float64) {
        std::span<const double> v = f.float64_values();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            check_index(rows[i], v.size(), FEATURE_VALUES);
            out[i] = v[rows[i]];
        }
    } else {
        std::span<const std::uint8_t> v = f.boolean_bytes();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            check_index(rows[i], v.size(), FEATURE_VALUES);
            out[i] = v[rows[i]] ? 1.0 : 0.0;
        }
    }
}

void Table::read_binned_column(std::size_t column, std::uint16_t* out) const {
    if (dense_) {
        TableAccess::read_binned_column(column, out);
        return;
    }
    check_index(column, sparse_->binned_columns.size(), COLUMNS);
    // The zeros must go in first, since the list names only the ones. This takes one pass over the
    // rows and one over the list, with no search per row.
    std::fill(out, out + n_rows_, std::uint16_t{0});
    // With five rows and the list {1, 4}, out becomes 0, 1, 0, 0, 1. Each r indexes out directly,
    // so the list may hold only rows below n_rows_.
    for (std::size_t r : *sparse_->binned_columns[column]) out[r] = 1;
}

void Table::read_feature_column(std::size_t feature, double* out) const {
    if (dense_) {
        check_index(feature, dense_->feature_values.size(), FEATURES);
        const FeatureValues& f = dense_->feature_values[feature];
        if (f.kind() == FeatureValues::Kind::Float64) {
            std::span<const double> v = f.float64_values();
            // Copies as many values as the feature holds, so out is filled for the whole table
            // only if that vector has n_rows_ entries.
            std::copy(v.begin(), v.end(), out);
        } else {
            std::span<const std::uint8_t> v = f.boolean_bytes();
            for (std::size_t r = 0; r < v.size(); ++r) out[r] = v[r] ? 1.0 : 0.0;
        }
        return;
    }
    check_index(feature, sparse_->feature_values.size(), FEATURES);
    std::fill(out, out + n_rows_, 0.0);
    for (std::size_t r : *sparse_->feature_values[feature]) out[r] = 1.0;
}

// Builds new vectors for the targets, sources, values and bins, so the result shares no storage
// with this table. The settings and counts are copied as plain members.
std::expected<Table, DataError> Table::deep_copy() const {
    try {
        auto y = std::make_shared<const std::vector<double>>(*y_);
        std::vector<FeatureSource> sources(*sources_);
        if (dense_) {
            DenseColumns columns;
            columns.feature_values.reserve(dense_->feature_values.size());
            for (const FeatureValues& f : dense_->feature_values) {
                if (f.kind() == FeatureValues::Kind::Float64) {
                    auto v = f.float64_values();
                    columns.feature_values.push_back(FeatureValues::float64(
                        std::make_shared<const std::vector<double>>(v.begin(), v.end())));
                } else {
                    auto v = f.boolean_bytes();
                    columns.feature_values.push_back(FeatureValues::boolean(
                        std::make_shared<const std::vector<std::uint8_t>>(v.begin(), v.end())));
                }
            }
            columns.binned_columns.reserve(dense_->binned_columns.size());
            for (const BinnedColumn& c : dense_->binned_columns) {
                // The kind picks the factory as well as the span: UInt8 and Boolean read the same
                // bytes, and rebuilding one as the other would change is_binary_column and
                // equality.
                switch (c.kind()) {
                    case BinnedColumn::Kind::UInt8: {
                        auto v = c.u8_values();
                        columns.binned_columns.push_back(BinnedColumn::uint8(
                            std::make_shared<const std::vector<std::uint8_t>>(v.begin(), v.end())));
                        break;
                    }
                    case BinnedColumn::Kind::Boolean: {
                        auto v = c.u8_values();
                        columns.binned_columns.push_back(BinnedColumn::boolean(
                            std::make_shared<const std::vector<std::uint8_t>>(v.begin(), v.end())));
                        break;
                    }
                    case BinnedColumn::Kind::UInt16: {
                        auto v = c.u16_values();
                        columns.binned_columns.push_back(BinnedColumn::uint16(
                            std::make_shared<const std::vector<std::uint16_t>>(v.begin(), v.end())));
                        break;
                    }
                }
            }
            return Table(bins_, std::move(columns), std::move(sources), std::move(y), n_rows_,
                         n_features_, canaries_);
        }
        SparseColumns columns;
        for (const RowList& l : sparse_->feature_values) {
            // Copies the list behind the pointer; copying the pointer alone would leave both
            // tables sharing the rows.
            columns.feature_values.push_back(std::make_shared<const std::vector<std::size_t>>(*l));
        }
        for (const RowList& l : sparse_->binned_columns) {
            columns.binned_columns.push_back(std::make_shared<const std::vector<std::size_t>>(*l));
        }
        return Table(bins_, std::move(columns), std::move(sources), std::move(y), n_rows_,
                     n_features_, canaries_);
    } catch (const std::bad_alloc&) {
        // Whatever was copied before the failed allocation is released as the locals go out of
        // scope, and this table is unchanged. The column count comes from sources_, which has an
        // entry per column and is not affected by moving the local copy.
        return std::unexpected(DataError::out_of_memory(n_rows_, sources_->size()));
    }
}

}  // namespace wendlemoor
