// The module function train.
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "python/inputs.hpp"
#include "python/module.hpp"
#include "train/entry.hpp"

namespace wendlemoor::python {

namespace {

// Turns the arguments of one Python call into a trained model object. The steps run in a fixed
// order: scalar arguments are converted, the task is settled and the table built with the
// interpreter lock held, the options are checked, and the training runs with the lock released.
// Failures inside the training come back as values and become Python exceptions only once the lock
// is held again. A stop by a signal travels differently: the handler's exception is already
// pending, and the code only has to throw PythonError to let it out.
bool is_integral_numpy(PyObject* y) {
    for (DType dtype : {DType::Int64, DType::Int32, DType::Bool})
        for (int ndim : {1, 2})
            if (ArrayView::of(y, dtype, ndim)) return true;
    return false;
}

// The task when the caller leaves it to "auto". The looks at every target ask `stop`.
Task resolve_task(PyObject* x, PyObject* y, const StopSignal& stop) {
    // Without y the targets stored in the Table decide, and they are judged by value: 0.0, 1.0,
    // 2.0 gives Classification, while a single 1.5 gives Regression. A Table built without y holds
    // only 0.0 and so counts as Classification. When y is given, its element type decides instead,
    // so a float array of whole numbers is still Regression.
    if (y == nullptr || y == Py_None) {
        TableObject* table = downcast_table(x);
        if (table == nullptr)
            raise_value_error("task='auto' requires y unless x is already a Table.");
        const std::span<const double> targets = table->table->y();
        // Asks once per block of 65536 rows, so that the check costs little per row. With 150000
        // targets the blocks begin at 0, 65536 and 131072, and std::min cuts the last one at
        // 150000.
        constexpr std::size_t ROWS_PER_ASK = std::size_t{1} << 16;
        for (std::size_t begin = 0; begin < targets.size(); begin += ROWS_PER_ASK) {
            if (stop.requested()) throw_python_error(true);
            const std::size_t end = std::min(targets.size(), begin + ROWS_PER_ASK);
            for (std::size_t r = begin; r < end; ++r) {
                const double v = targets[r];
                // Infinity equals its own trunc, so isfinite is what sends it to Regression. The
                // first such value ends the scan.
                if (!std::isfinite(v) || std::trunc(v) != v) return Task::Regression;
            }
        }
        return Task::Classification;
    }
    // A NumPy array of floats holding a value: its `tolist()` would hold no str and no int,
    // so the probes below answer Regression; making millions of Python floats for them
    // (twice) would take a fifth of a second each, with no way to stop it.
    if (is_filled_ndarray_of_kinds(y, FLOAT_KINDS)) return Task::Regression;
    // String labels, then integer and bool arrays, then integer lists.
    for (const char* method : {"to_pylist", "tolist"}) {
        // An object may offer both methods; when the first result holds no strings, the second is
        // still tried. An attribute look-up that fails with something other than AttributeError
        // leaves has_attr as an exception and ends the call.
        if (!has_attr(y, method)) continue;
        Ref result = call_method(y, method);
        if (is_string_list(result.get(), &stop) || is_string_list_list(result.get(), &stop))
            return Task::Classification;
    }
    // Covers Int64, Int32 and Bool arrays of one or two dimensions without walking their values.
    // Another integer width, such as int16, matches none of them and is left to the tolist probe
    // below.
    if (is_integral_numpy(y)) return Task::Classification;
    if (has_attr(y, "to_pylist")) {
        // The list is fetched anew, because the one from the string probe was dropped at the end
        // of its loop pass. Nested integer lists are looked for only in the tolist result.
        Ref result = call_method(y, "to_pylist");
        if (is_int_list(result.get(), &stop)) return Task::Classification;
    }
    if (has_attr(y, "tolist")) {
        Ref result = call_method(y, "tolist");
        if (is_int_list(result.get(), &stop) || is_int_list_list(result.get(), &stop))
            return Task::Classification;
    }
    return Task::Regression;
}

// Tries the value as a str first and as an integer second. Omitted and None both mean automatic,
// the same as "auto".
MaxFeatures parse_max_features(PyObject* value) {
    if (value == nullptr || value == Py_None) return MaxFeatures::automatic();
    if (auto text = str_value(value)) {
        if (*text == "auto") return MaxFeatures::automatic();
        if (*text == "all") return MaxFeatures::all();
        if (*text == "sqrt") return MaxFeatures::sqrt();
        if (*text == "third") return MaxFeatures::third();
        raise_value_error("Unsupported max_features '" + *text +
                          "'. Expected one of: auto, all, sqrt, third, or a positive integer");
    }
    if (PyIndex_Check(value)) {
        // steal rather than check, because a null result must reach the sorting of exceptions
        // below instead of throwing here.
        Ref index = Ref::steal(PyNumber_Index(value));
        if (index) {
            // The largest unsigned value doubles as the error mark, so only a pending exception
            // tells a failure from a genuine 18446744073709551615.
            unsigned long long k = PyLong_AsUnsignedLongLong(index.get());
            if (!(k == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                return MaxFeatures::of_count(static_cast<std::size_t>(k));
        }
        // Reached only with an exception pending. A value such as -1 or 2**64 raises
        // OverflowError, which is dropped in favour of the ValueError that lists the accepted
        // forms. Anything else, for example KeyboardInterrupt from the caller's __index__, passes
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw_python_error(true);
        PyErr_Clear();
    }
    raise_value_error(
        "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive "
        "integer");
}

// An empty optional passes: the caller left the setting out, and it goes into the options empty.
void require_at_least_one(const std::optional<std::uint64_t>& value, const char* name) {
    if (value && *value == 0) raise_value_error(std::string(name) + " must be at least 1.");
}

void validate_learning_rate(const std::optional<double>& value) {
    // The condition is written as a negated acceptance. isfinite refuses NaN and infinity;
    // infinity would otherwise pass the test against 0.0.
    if (value && !(std::isfinite(*value) && *value > 0.0))
        raise_value_error("learning_rate must be a finite value greater than 0.");
}

void validate_gradient_fraction(const std::optional<double>& value, const char* name) {
    // Both ends are allowed, so 0.0 and 1.0 pass. Each fraction is judged by itself.
    if (value && !(std::isfinite(*value) && *value >= 0.0 && *value <= 1.0))
        raise_value_error(std::string(name) + " must be a finite value between 0 and 1.");
}

// What a training that ran out of memory was asked to build, for its MemoryError.
std::string training_shape(const std::string& algorithm, const TrainingOptions& options,
                           const Table& table) {
    // For a forest with n_trees=500 on 1000 rows and 20 features the text is "algorithm 'rf', 500
    // trees, 1000 rows x 20 features". A single decision tree leaves the tree count out, and an
    // omitted n_trees shows the default of the algorithm.
    std::string text = "algorithm '" + algorithm + "'";
    if (options.algorithm != Algorithm::DecisionTree) {
        const std::size_t n_trees = options.n_trees.value_or(
            options.algorithm == Algorithm::RandomForest ? DEFAULT_FOREST_TREES : DEFAULT_BOOSTING_TREES);
        text += ", " + std::to_string(n_trees) + " trees";
    }
    return text + ", " + std::to_string(table.n_rows()) + " rows x " + std::to_string(table.n_features()) +
           " features";
}

// The caller has already parsed the text; this only unwraps the result or raises ValueError. The
// text is passed along just to be quoted in the message.
template <class T>
T parse_option(const std::string& text, std::optional<T> parsed, const char* name,
               const char* accepted) {
    if (!parsed)
        raise_value_error("Unsupported " + std::string(name) + " '" + text +
                          "'. Expected one of: " + accepted);
    return *parsed;
}

PyObject* train(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        // The position of a name here is its index in a, so a new argument needs a name, a slot, a
        // format letter and an address at the same position, and an entry in the signature text at
        // the end.
        static const char* keywords[] = {
            "x", "y", "algorithm", "task", "tree_type", "criterion", "canaries", "bins",
            "physical_cores", "max_depth", "min_samples_split", "min_samples_leaf", "n_trees",
            "max_features", "seed", "compute_oob", "learning_rate", "bootstrap",
            "top_gradient_fraction", "other_gradient_fraction", nullptr};
        // Slots of omitted arguments stay null, which is how the defaults below are chosen. The
        // references are borrowed from args and kwargs and must not be released.
        PyObject* a[20] = {};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOOOOOOOOOOO:train",
                                         const_cast<char**>(keywords), &a[0], &a[1], &a[2], &a[3],
                                         &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                         &a[12], &a[13], &a[14], &a[15], &a[16], &a[17], &a[18],
                                         &a[19]))
            throw_python_error();

        // Argument conversion, in parameter order.
        PyObject* x = a[0];
        PyObject* y = a[1];
        // Only an omitted argument takes the default here; an explicit None reaches to_string and
        // raises TypeError. The to_optional conversions further down treat None as omitted.
        const std::string algorithm_text = a[2] ? to_string(a[2], "algorithm") : "dt";
        const std::string task_text = a[3] ? to_string(a[3], "task") : "auto";
        const std::string tree_type_text = a[4] ? to_string(a[4], "tree_type") : "cart";
        const std::string criterion_text = a[5] ? to_string(a[5], "criterion") : "auto";
        const std::uint64_t canaries = a[6] ? to_u64(a[6], "canaries") : 2;
        // Kept raw and parsed after the task is settled, so an unsupported task name is reported
        // before an unsupported bins value.
        PyObject* bins_arg = a[7];
        const auto physical_cores = to_optional_u64(a[8], "physical_cores");
        const auto max_depth = to_optional_u64(a[9], "max_depth");
        const auto min_samples_split = to_optional_u64(a[10], "min_samples_split");
        const auto min_samples_leaf = to_optional_u64(a[11], "min_samples_leaf");
        const auto n_trees = to_optional_u64(a[12], "n_trees");
        PyObject* max_features_arg = a[13];
        const auto seed = to_optional_u64(a[14], "seed");
        const bool compute_oob = a[15] ? to_flag(a[15], "compute_oob") : false;
        const auto learning_rate = to_optional_f64(a[16], "learning_rate");
        const bool bootstrap = a[17] ? to_flag(a[17], "bootstrap") : false;
        const auto top_gradient_fraction = to_optional_f64(a[18], "top_gradient_fraction");
        const auto other_gradient_fraction = to_optional_f64(a[19], "other_gradient_fraction");

        // The task first: it may need to look at y before y is converted. Looking at the
        // targets and building the table keep the interpreter lock, and Ctrl-C stops them
        // between stretches of rows (the training's own check takes over after).
        Task task;
        // Declared outside the lambda, which fills both by reference, because they are needed long
        // after run_stoppable has returned.
        InputTable input;
        run_stoppable([&](const StopSignal& stop) {
            if (task_text == "auto") {
                task = resolve_task(x, y, stop);
            } else if (auto parsed = parse_task(task_text)) {
                task = *parsed;
            } else {
                raise_value_error("Unsupported task '" + task_text +
                                  "'. Expected one of: regression, classification, auto");
            }
            const BinsSetting bins = parse_bins(bins_arg);
            // The temporary that owns the pool lives until the end of this full expression, so the
            // raw pointer stays valid throughout the build.
            input = build_input_table(x, y, canaries, bins, table_build_pool(physical_cores).get(), &stop);
            // run_stoppable stores the result of the work in a variable, so the lambda must return
            // something; the 0 is ignored.
            return 0;
        });

        TrainingOptions options;
        // The names are checked only after the table is built, so an error in the data is reported
        // ahead of an unsupported algorithm.
        options.algorithm = parse_option(algorithm_text, parse_algorithm(algorithm_text),
                                         "algorithm", "dt, rf, gbm");
        options.tree_type = parse_option(tree_type_text, parse_tree_type(tree_type_text),
                                         "tree_type", "id3, c45, cart, randomized, oblivious");
        options.criterion = parse_option(criterion_text, parse_criterion(criterion_text),
                                         "criterion", "auto, gini, entropy, mean, median");
        require_at_least_one(max_depth, "max_depth");
        require_at_least_one(min_samples_split, "min_samples_split");
        require_at_least_one(min_samples_leaf, "min_samples_leaf");
        options.max_features = parse_max_features(max_features_arg);
        validate_learning_rate(learning_rate);
        validate_gradient_fraction(top_gradient_fraction, "top_gradient_fraction");
        validate_gradient_fraction(other_gradient_fraction, "other_gradient_fraction");
        // An oblivious tree keeps 2^depth leaves: refuse a depth beyond the cap before any work.
        if (options.tree_type == TreeType::Oblivious && max_depth &&
            *max_depth > MAX_OBLIVIOUS_LEVELS)
            raise_value_error(
                TrainError{TrainError::InvalidObliviousDepth{*max_depth, MAX_OBLIVIOUS_LEVELS}}
                    .message());

        options.max_depth = max_depth;
        options.min_samples_split = min_samples_split;
        options.min_samples_leaf = min_samples_leaf;
        options.physical_cores = physical_cores;
        options.n_trees = n_trees;
        options.seed = seed;
        options.learning_rate = learning_rate;
        options.top_gradient_fraction = top_gradient_fraction;
        options.other_gradient_fraction = other_gradient_fraction;
        options.task = task;
        options.compute_oob = compute_oob;
        options.bootstrap = bootstrap;

        // Taken out of input so that the training lambda can drop this share itself; freeing a
        // large table then does not hold up other Python threads.
        std::shared_ptr<const Table> table = std::move(input.table);
        // Composed before the training, because the table is already released when the message may
        // be needed.
        const std::string shape = training_shape(algorithm_text, options, *table);
        // The result has three states: an empty optional for exhausted memory, an error inside the
        // expected, or the model. The lambda runs without the interpreter lock, so it must not
        // raise Python exceptions itself.
        auto trained = run_interruptible([&](const StopSignal& stop) {
            std::optional<std::expected<TrainedModel, TrainError>> result;
            try {
                result = train_model(*table, options, &stop);
            } catch (const std::bad_alloc&) {
                // No result: reported below, with the lock held (as impossible sizes are).
            } catch (const std::length_error&) {
            }
            table.reset();  // the training table is released before the lock is taken back
            // Overrides whatever the training returned, even a finished model or an empty result.
            // The handler's exception is pending by then, and CPython does not accept a returned
            // object together with a pending exception.
            if (stop.raised()) result = std::unexpected(TrainError{TrainError::Interrupted{}});
            return result;
        });
        // The empty optional must be ruled out first, since the next line dereferences it.
        if (!trained) raise(PyExc_MemoryError, "Not enough memory to train the model (" + shape + ").");
        if (!*trained) {
            const TrainError& error = trained->error();
            // The exception of the signal handler that stopped the training is pending.
            if (std::holds_alternative<TrainError::Interrupted>(error.value)) throw_python_error(true);
            if (std::holds_alternative<TrainError::TreeCountBeyondMemory>(error.value))
                raise(PyExc_MemoryError, error.message());
            // The remaining training errors carry their own message and are reported as
            // ValueError.
            raise_value_error(error.message());
        }
        // The first dereference opens the optional, the second the expected; both were checked
        // above.
        auto model = std::make_shared<const TrainedModel>(std::move(**trained));
        return new_model_object(std::move(model), std::move(input.labels)).release();
    });
}

}  // namespace

// METH_KEYWORDS must stay among the flags, because train takes a third parameter and CPython picks
// the calling form by the flags alone. The defaults in the signature text are not read by train
// and have to be kept in step with its conversions.
PyMethodDef train_method_def = {
    "train", as_cfunction(train),
    METH_VARARGS | METH_KEYWORDS,
    "train(x, y=None, algorithm=\"dt\", task=\"auto\", tree_type=\"cart\", criterion=\"auto\", "
    "canaries=2, bins=None, physical_cores=None, max_depth=None, min_samples_split=None, "
    "min_samples_leaf=None, n_trees=None, max_features=None, seed=None, compute_oob=False, "
    "learning_rate=None, bootstrap=False, top_gradient_fraction=None, "
    "other_gradient_fraction=None)\n--\n\n"};

}  // namespace wendlemoor::python
