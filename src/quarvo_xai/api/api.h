// The request API: modules `quarvo` (public call, record numbers, data files, request dictionary) and
// `lumo` (engine entry and record fan-out). Every function here is the C++ body of the Python function of
// the same name.
//
// Units: quarvo.cpp (module body), quarvo_records.cpp (record-number parsing), quarvo_files.cpp (data-file
// loading), quarvo_request.cpp (public call and request dictionary), lumo.cpp (module body),
// lumo_engine.cpp (engine entry).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qx::api {

namespace py = pybind11;

// The module objects, looked up at call time.
py::module_ quarvo_module();
py::module_ lumo_module();

// --- quarvo_records.cpp ---

// Bound record numbers: a range whose upper end is above `max_row` is not expanded. With `bounded` false
// every range is expanded; with `bounded` true and `max_row` a null object no range is expanded.
struct RowBound {
    bool bounded = false;
    py::object max_row;
};

// get_records_list: a list of ints (repeats removed when any item is a range, first occurrences kept in
// order) or the int -1 for an item with an inner blank. A range a-b that is not expanded because of
// `bound` contributes a and, for b, the first number of the range beyond `max_row` (b itself when
// `max_row` is unknown): the row-count check that follows refuses the list either way, and finds the same
// first 0 or number beyond the rows (so a text like "1-10000000000" costs nothing).
py::object records_list(py::handle record_number, const RowBound& bound);
py::object get_records_list(py::object record_number);

// --- quarvo_files.cpp ---

py::object get_extension(py::object filename);
py::object find_delimiter(py::object lst);
py::tuple get_df(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
                 py::object full_path);

// A data file as read for a request.
struct DataFile {
    py::tuple reply;   // what get_df answers for the file: (frame, None), (COLUMN_NAMES_INCOMPATIBLE, None), ...
    py::list read_as;  // the column names as the reader gave them; empty when no frame was cleaned
    py::list header;   // the header cells as the file writes them, '' for an empty cell (pandas names it
                       // "Unnamed: N"), a cell written "Unnamed: 0" as that text; the names as read where pandas
                       // made none, or where the file could not be read again
    py::list cleaned;  // the names as read, cleaned, in order: the frame's columns
    py::object sep = py::none();         // the delimiter a text file (csv, tsv, txt) was split at; else None
    py::object head = py::none();  // a .txt file's first lines, read to find its delimiter in the first; else None
    // For a text file whose last column holds no value: whether its first row holds one field more than its
    // header, the last of them blank, as pandas splits it. Unknown where the file could not be read again.
    std::optional<bool> first_row_ends_blank;
    std::string unread;                  // why the reader gave no frame ("" when it gave one)
    py::object frame() const { return reply[0]; }
};

// What get_df does for the file, with what it read kept beside its answer; `with_header` notes the header as
// written too, reading the first rows of a text file or a workbook again where pandas made a column name.
DataFile read_data_file(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
                        bool with_header);

// The column-name cleaning, the one statement of its rule: each label's text with runs of whitespace as one
// blank, stripped, "()" as "(.)" (when any label's text fails, every label is first decoded to ASCII,
// dropping the rest), then every configured escape sequence removed, in list order.
py::list clean_names(const py::list& columns);

// clean_names, and a name that cleaning leaves empty named as pandas names an empty header cell:
// unnamed(N), N its position counted from 0.
py::list clean_labels(const py::list& columns);

// "Unnamed: N": pandas' name of the column at `position` whose header cell is empty.
py::str unnamed(size_t position);

// Whether the reader named column `j` of `file` "Unnamed: j": pandas' name of an empty header cell, or a cell
// written so.
bool read_as_unnamed(const DataFile& file, size_t j);

// For each cell of `header`, whether it is nameless: empty, or a text that cleans to nothing. Such a column is
// named by its position.
std::vector<bool> nameless_cells(const py::list& header);

// The columns of `columns` (a frame's labels, or a list of them) in a new list, the first equal to `outcome`
// removed: the features.
py::list feature_columns(py::handle columns, py::handle outcome);

// Where a cause sends the reader for the cleaning rule, instead of restating it.
extern const char* const CLEANING_RULE;

// Where DataFrame.to_csv, to_excel and R's write.csv write a frame's index, as a cause says it.
extern const char* const INDEX_IN_FRONT;

// "write <file> with index=False (row.names=FALSE in R)": a cause's remedy for an index written into `file`.
std::string without_index(const std::string& file);

// repr() of `obj` as text: how a cause names a file, a column or a value.
std::string quoted(py::handle obj);

// "the training file 'train.csv'": a data file as a cause names it, by its role and the path it was given as.
std::string file_named(py::handle file, const char* role);

// The items of `items` quoted and joined (qx::joined): "'a' and 'b'"; past `limit` items, the first `limit`
// and "N more".
std::string listed(py::handle items, size_t limit = static_cast<size_t>(-1));

// Prints `cause` on standard error as the traceback of a ValueError: how a reply that fails without an
// exception of its own states why.
void print_cause(const std::string& cause);

// Whether `frame`, the first item that get_df returned, is its refusal of a column label (the configured
// COLUMN_NAMES_INCOMPATIBLE text in place of a frame).
bool refused_labels(py::handle frame);

// Why get_df refused `file`, read from `path` (`role`: "training" or "test"): the first column, as the file
// writes it, whose cleaned name holds "[", "]" or "<", and the character. A training file's column is renamed
// in the file and in the model; a test file's, which no training column can be named as, in the test file
// alone.
std::string refused_labels_cause(py::handle path, const char* role, const DataFile& file);

// The names of the columns of `file` as its header writes them, each cell cleaned, a nameless one named by its
// position where `by_position` says so (and None otherwise): unlike pandas' names, a repeated cell repeats its
// name.
py::list names_as_written(const DataFile& file, const std::function<bool(size_t)>& by_position);

// When more of `names`, the names of the columns of `file` read from `path`, are one than `limit` gives for that
// name, raises a ValueError that names those columns as the file writes them and the name they share. Returns
// when the names are apart.
void refuse_shared_labels(py::handle path, const char* role, const DataFile& file, const py::list& names,
                          const std::function<size_t(py::handle)>& limit);

// When every row of the text file `file`, read from `path`, holds one field more than its header and that
// field is empty (a delimiter ends each row), pandas has read each row's first field as its label and every
// column's values under the name of the column before: raises a ValueError that names the file, how many
// fields its header and its rows hold, and the delimiter at the end of each row. Returns otherwise, row
// labels written without a header cell (their last field not empty) included.
void refuse_trailing_delimiter(py::handle path, const char* role, const DataFile& file);

// `test_frame`, the test data read from `test`, with the columns of the training file's nameless header cells
// (empty, or cleaning to nothing) taken from the test file's columns at their positions, the rest matched by
// name. The two headers as written must agree cell for cell up to the last nameless cell of either (as far as
// both go); otherwise raises a ValueError that names those training columns and both headers and says what to
// do (the file that begins with more nameless cells holds an index). Returns `test_frame` as it is when the
// training file has no nameless cell.
py::object match_nameless_columns(py::handle train_path, const DataFile& train, py::handle test_path,
                                  const DataFile& test, py::object test_frame);

// `frame`, the test data read from `file` (whose reader named its columns `read_as`), with its outcome
// column read again with pandas' nullable dtypes when it is a float column with missing cells: pandas holds
// a column of integers with empty cells as floats, so its labels would read "1.0" where the file writes "1".
// When the file writes integers the column becomes pandas' nullable integer column, and the records
// explained answer as they would from the file without its empty cells. Any other frame (and any parquet
// file, whose column keeps the type it was written with) is returned as it is.
py::object outcome_as_written(py::object file, py::object frame, py::object outcome, const py::list& read_as);

// --- quarvo_request.cpp ---

// The documentation text of qv_explain.
extern const char* const QV_EXPLAIN_DOC;
py::dict qv_explain(py::object auth_token, py::object mode, py::object outcome, py::object train_file_path,
                    py::object test_file_path, py::object model, py::object options);
py::object call_explainable_ai(py::object train_data, py::object outcome, py::object test_data, py::object model,
                               py::object scaler, py::object criterion, py::object record_numbers,
                               py::object extra_info);
py::object call_lumo_post(py::object body);

// --- lumo_engine.cpp ---

// The test file's optional column of per-record confidences, passed back in each record's answer.
extern const char* const CONFIDENCE_SCORE;

// "<test> lacks the outcome column 'y', which ...": the cause of test data without the outcome column.
std::string lacks_outcome(const std::string& test, py::handle outcome);

// The test data, whose columns are `held`, holds every training feature column of `features`: a ValueError
// names `test` (how the cause calls the data: "the test data", or the test file by its path) and the columns it
// lacks, and the outcome column too when it lacks that as well. An outcome column missing alone is refused too
// when `outcome_alone` is true; the engine leaves it to fail at the first record. When a lacking column is named
// by its position, the cause says how such a column is matched: `by_position` lists those names, or is None
// for every name that starts with "Unnamed: ".
void refuse_missing_features(py::handle held, py::handle features, py::handle outcome, const std::string& test,
                             bool outcome_alone, py::handle by_position);

py::object get_explainable_ai(py::object input_object);
py::object get_explanation_bulk(py::object train_data, py::object outcome, py::object mode, py::object test_point,
                                py::object test_point_pred, py::object raw_test_point, py::object extra_info);
py::list get_explanations_all_records(py::object train_data, py::object outcome, py::object mode,
                                      py::object test_point, py::object test_point_pred,
                                      py::object raw_test_point, py::object extra_info);

}  // namespace qx::api
