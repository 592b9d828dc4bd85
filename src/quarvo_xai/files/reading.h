// The internal header of files/: its units and what they share. The request API and the engine use the entry and the
// few names that files/files.h declares, and do not include this header. Where a file can be read two ways, it is read
// the one way its evidence shows, or refused with a cause that says what to do.
//
// Units: number_text.cpp (the grammar of a number's text, the '.'-grouping rule, and what a cell shows of its file's
// marks), text_form.cpp (how a text file is written: its encoding, delimiter, first lines and the marks its cells
// show), reader.cpp (a data file read into a frame), column_names.cpp (the header as written, the cleaning of names,
// numpy's header prefix), short_header.cpp (a header one cell short: row labels, or a field that the header does not
// name), index_column.cpp (the index written in front of a training file's columns), column_pairing.cpp (the test
// file's columns paired with the training file's, and what keeps them from being paired), model_evidence.cpp (what
// the model shows of the files' readings), decimal_mark.cpp (the decimal mark of the two files), causes.cpp (the
// causes of files that cannot be read, used or paired, and the remedies they name: the pairing's findings are worded
// there, and causes.cpp takes nothing from column_pairing.cpp), request_files.cpp (the request's files read in the
// order of its checks).
#pragma once

#include "files/files.h"

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::files {

namespace py = pybind11;

// --- number_text.cpp ---

// How a mark groups thousands, the one statement of the rule that every reading of '.' derives from: between a lead
// of one to LEAD_DIGITS digits that does not begin with 0 and groups of GROUP_DIGITS digits, the same mark between
// every two ("1.500.000", "2 939"). A value read from a number with one '.' so placed ("2.375") lies from 1 up to
// 10^LEAD_DIGITS and is whole in thousandths; read with '.' grouping thousands, it is 10^GROUP_DIGITS times that.
constexpr size_t LEAD_DIGITS = 3, GROUP_DIGITS = 3;

// A number's text as a spreadsheet or a locale can write it: in parentheses (an accounting format's negative
// number), a sign, digits (in groups of three after the first, split by a mark), a decimal part after another mark,
// an exponent, a percent sign. Read in one pass, whatever its length.
struct NumberText {
    std::string sign, lead;             // the sign, and the digits before the first mark
    std::string group_mark;             // the mark between the groups of three digits, if any
    std::vector<std::string> groups;    // the groups after the lead, each of three digits
    char decimal_mark = 0;              // the mark before the decimal part, if any
    std::string decimals, exponent;     // the digits after the decimal mark; the exponent as written
    bool parenthesized = false;         // whether it stands in parentheses: "(11.43)"
    bool percent = false;               // whether a percent sign ends it: "24.8%"
    bool parsed = false;                // whether the whole text (blanks around it aside) is read so

    explicit NumberText(const std::string& text);

    // The sign and the leading digits, a negative number in parentheses with a minus sign.
    std::string signed_lead() const { return (parenthesized ? "-" : sign) + lead; }
    std::string whole() const {
        std::string digits = signed_lead();
        for (const std::string& g : groups) digits += g;
        return digits;
    }
    // The number written plainly, with the marks read as they are: groups joined, a decimal point.
    std::string plain() const { return whole() + (decimals.empty() ? "" : "." + decimals) + exponent; }
};

// What a number cell shows of its file's '.' (see PointCells).
enum class PointShown { nothing, decimal, grouping };

// What `number` shows of its file's '.': a decimal point, '.' grouping thousands, or nothing.
PointShown point_shown(const NumberText& number);

// Whether the number is written with a decimal comma ("0,5488", "1.234,5", "-2,5e-3"), and no other way.
bool decimal_comma(const NumberText& number);

// Whether the number's thousands are grouped by a mark other than '.' and ',', which group thousands and nothing
// else.
bool other_groups(const NumberText& number);

// How a cell reads where its '.' may group thousands: `grouped` for a number with one '.' that may group thousands
// (LEAD_DIGITS, GROUP_DIGITS: "2.375", "-1.698") and no decimal part, `thousands` its digits read so ("2375");
// `whole` for a number written without a '.', a decimal part or an exponent ("250").
struct PointCell {
    bool grouped = false, whole = false;
    std::string thousands;
};
PointCell point_cell(const std::string& cell);

// The first cells found that show a file's '.' as a decimal point (a '.' before one, two or more than three digits
// or after a leading 0, or more than three leading digits: "11.43", "0.5", "1698.0"; or an exponent: "2e-3") and as
// grouping thousands (a decimal comma, without grouping or beside '.' grouping: "0,5", "1.234,5"; or two '.':
// "1.500.000"); None while none does. "2.375", "250", "2 939,5" and texts show neither.
struct PointCells {
    py::object decimal = py::none(), grouping = py::none();
    // Notes what `cell` (a text; any other value shows nothing) shows.
    void note(py::handle cell);
};

// Notes into `cells` what `cell`, whose text reads as `number`, shows of its file's '.'.
void note_point(PointCells& cells, py::handle cell, const NumberText& number);

// Whether a value read as float64 can have been read from a number with one '.' grouping thousands, taken for a
// decimal point ("2.375" read as 2.375).
bool groupable(double x);

// Whether a value that is not whole shows that its text holds a decimal point: no '.' grouping thousands reads as it.
bool shows_decimal(double x);

// The number that a value read from a number with one '.' grouping thousands stands for (2.375: 2375).
double thousands_of(double x);

// --- text_form.cpp ---

// How a text data file (.csv, .tsv, .txt) is written, judged once from its first bytes and lines (and the lines at
// its end) before it is read: the readers take its encoding and delimiter from here, and the causes what else it
// shows. What its numbers show of their marks is judged from it apart (CellMarks).
struct TextForm {
    // The codec the file is read with: None for UTF-8, the readers' default (a UTF-8 byte order mark is dropped
    // by them); "utf-32" or "utf-16" for a file that begins with that codec's byte order mark (UTF-32's looked
    // for first, as UTF-16's begins it); "utf-16-le" or "utf-16-be" for a file without one whose first line has
    // every other byte 0, as ASCII text is in UTF-16 of that byte order. Each can be read no other way.
    py::object encoding = py::none();
    // Its first lines (at most DELIMITER_ROWS_COUNT), decoded so, a byte order mark dropped, each with its line
    // ending; a byte that the codec does not take as U+FFFD. Empty for a file of no bytes, or one not text.
    py::list lines;
    // Whether the file holds no text: no bytes, or blanks only (its lines read are all blank, and fewer than were
    // asked for).
    bool empty = false;
    // For a file whose first bytes are those of a file that is not text (a workbook, a parquet file, renamed):
    // what it is and what to do, as a cause says it after the file's name ("is not text but ..."); empty for any
    // other file. Nothing else is judged of such a file: no encoding, no delimiter, no lines.
    std::string not_text;
    // The delimiter it is split at: the one that a first line "sep=;" names, else ',' for .csv, tab for .tsv, and for
    // .txt the one find_delimiter picks from its first line; None for a .txt file whose first line holds none of the
    // delimiters.
    py::object sep = py::none();
    // For a .csv or .tsv file: the delimiter that a .txt file would be split at, where it splits the first line
    // into more fields than `sep` and the next line (if any) into as many; else None. `fields`: that count.
    py::object other = py::none();
    size_t other_fields = 0;
    // The lines at its end (after its header) that hold one delimiter alone, one or more times, blank lines aside:
    // that delimiter (0 for none) and how many. A spreadsheet writes the rows of its used range whose cells were
    // cleared so.
    Py_UCS4 end_delimiter = 0;
    size_t end_rows = 0;
    // The lines before the header that the readers skip: 1 where the first line names the delimiter ("sep=;", as
    // Excel takes it), which is then `sep`, and `lines` begin after it.
    size_t skipped = 0;
    // The first line (the header) split as a header is split (quoted cells kept whole) at each delimiter read that it
    // holds, judged with the delimiter: a list of its fields under each such delimiter. A delimiter at which the csv
    // module cannot split it (a NUL character) is left out.
    py::dict headers;

    // How many rows at its end hold its delimiter alone: they hold no value, and are read as absent.
    size_t delimiter_rows() const;
    // The first line's cells split at `other` as a header is split (quoted cells kept whole), cleaned as column
    // names are.
    py::list other_header(const Readers& readers) const;
};

// The form of the text file `source` (a path, or an in-memory copy of a file that cannot be read twice) whose
// lower-cased extension is `extension` ("csv", "tsv" or "txt"). Errors of opening the file reach the caller.
TextForm judge_text(const Readers& readers, py::handle source, py::handle extension);

// What the number cells of a text file's first lines after its header show of their marks, each line split once at
// the delimiter the file is written with (TextForm::other where there is one, else TextForm::sep).
struct CellMarks {
    // What they show of the file's '.', field by field (a field's position in its line), where that delimiter is the
    // one the file is read at; nothing for a file split at commas, which has no '.' but a decimal point.
    std::vector<PointCells> points;
    // The first field that holds a number written with a decimal comma; None when none does, and for a file read at
    // commas and written so.
    py::object comma_cell = py::none();
    // Likewise the first field that holds a number with a blank, a no-break space, a narrow no-break space, an
    // apostrophe or a right single quotation mark grouping thousands ("2\u202f939,5", "1 060"); None when none does.
    py::object group_cell = py::none();
};

// What the number cells of the text file written as `form` show of their marks; nothing for a file whose delimiter
// was not found, or that is not text.
CellMarks cell_marks(const TextForm& form);

// Where the first byte of `source` that is not UTF-8 stands: its line (from 1; a line ends with LF, CR LF or CR
// alone) and the byte; nothing when every byte is. Read in chunks, whatever the file's size.
struct BadByte {
    size_t line = 0;
    unsigned char byte = 0;
};
std::optional<BadByte> first_non_utf8(py::handle source);

struct DataFile;

// What a test file's first lines show of its numbers' marks, as `file_marks` takes them: the file as a cause names
// it, CellMarks::comma_cell, CellMarks::group_cell. None for a file that is not text.
py::object shown_marks(const DataFile& file, const std::string& named);

// The fields of `line` split at `delimiter` as the csv module splits a line (quoted cells kept whole); nothing where
// it cannot split it (a NUL character).
std::optional<py::list> split_line(py::handle line, py::handle delimiter);

// --- reader.cpp ---

// A data file's role in the request.
enum class Role { training, test };

// "training" or "test": the role as a cause names it.
const char* role_name(Role role);

// What `use` makes of the bytes of a data file's `source`, read from the start: a path opened ("~" expanded, as
// pandas expands it) and closed on every way out, or the in-memory copy of a file rewound and kept open.
py::object with_bytes(py::handle source, const std::function<py::object(py::handle)>& use);

// `source` (a data file's path, or the in-memory copy of a file that cannot be read twice) ready for a read from its
// start: a path as it is, an in-memory copy rewound.
py::handle rewound(py::handle source);

// Cells equal to one of these texts read as missing, besides the reader's own markers.
py::list missing_markers();

// The frame that the reader for `file`'s extension makes of its source, given the keyword arguments `extra`
// besides its own; an unset object for an extension that no reader takes, and None for a .txt file in which no
// delimiter was found. A text file is read as its form says: at its delimiter, in its encoding.
py::object read_frame(const DataFile& file, const py::dict& extra);

// The names of a data file's columns, position by position, four ways.
struct ColumnNames {
    py::list reader;           // as the reader gave them: pandas names an empty header cell "Unnamed: N" and a repeated
                               // cell "a.1"; empty where no frame was cleaned
    py::list written;          // the header cells as the file writes them, '' for an empty cell, a cell written
                               // "Unnamed: 0" as that text; the reader's names where the header could not be read again
    py::list written_cleaned;  // the header cells as texts, cleaned: '' for a nameless cell (empty, or cleaning to
                               // nothing)
    py::list columns;          // the reader's names cleaned: the frame's columns, the names the request uses
};

// What a text file's first rows and last columns show of a header that holds fewer cells than its rows hold fields:
// pandas then reads each row's first fields as the row's labels (short_header.cpp reads and judges it).
struct ShortHeader {
    // How many fields the first row (the first line after the header that is not blank) holds past the header's,
    // split at the file's delimiter: 0 where it holds none more, or where the lines cannot be split. pandas reads
    // that many first fields of each row as the row's labels.
    size_t past_header = 0;
    // For a file whose first row holds fields past its header: each row's labels, which pandas reads from its first
    // fields, as the file writes them (a str, quotes removed, or a tuple of str for labels of several fields; a
    // missing label NaN); None for any other file, and where the rows are read without labels.
    py::object labels_written = py::none();
    // Whether the rows' last column holds no value in any of them.
    bool last_column_blank = false;
    // For a file whose last column holds no value: whether its first row holds one field more than its header, the
    // last of them blank, as pandas splits it. Unknown where the first rows could not be read so.
    std::optional<bool> first_row_ends_blank;
    // For a file whose header ends with delimiters, as its rows do: how many columns at its end have neither a name
    // nor a value.
    size_t empty_last_columns = 0;

    // How many fields in front of each row the frame holds as its row labels: 0 where it holds none.
    size_t label_fields() const { return labels_written.is_none() ? 0 : past_header; }
};

// A data file as read for a request.
struct DataFile {
    Readers readers;  // what the file was read with
    // The frame read, its column names cleaned; None where the reader gave none, or where a column name holds a
    // character that names may not hold (`names_refused`).
    py::object frame = py::none();
    bool names_refused = false;
    // get_df's second item: the uploaded file, where the API's reading was asked for (is_api); None otherwise.
    py::object passed_on = py::none();
    // What the readers read: the path, or the file's bytes (an io.BytesIO) where the file cannot be read a second
    // time (a pipe, a device), so that every read of it reads the same.
    py::object source = py::none();
    py::object extension = py::none();  // the lower-cased extension that picked the reader
    ColumnNames names;
    std::optional<TextForm> form;  // how a text file is written; nothing for a workbook or a columnar file
    CellMarks marks;               // what a text file's number cells show of their marks; nothing for another file
    ShortHeader short_header;
    // How many columns in front of the file hold its index, which is not read (read_index_column): the name lists
    // and the frame leave them out, and their column j is the file's column j + index_columns.
    size_t index_columns = 0;
    // For a training file whose columns in front hold row numbers, as an index written there does, beside a model
    // that takes as many features fewer than the file holds: where the model shows that it was not fitted on the
    // other columns (read_index_column), what it shows and what to do, as a cause says it; those columns are then
    // features. Empty otherwise.
    std::string index_contradicted;
    std::string unread;  // why the reader gave no frame ("" when it gave one)
    bool undecodable = false;  // whether the reader met bytes that the file's codec does not take

    // What get_df answers for the file: (frame, passed_on), (None, None) where the reader gave no frame, and
    // (COLUMN_NAMES_INCOMPATIBLE, None) where a column name is refused.
    py::tuple reply() const;
    // The delimiter a text file (csv, tsv, txt) is split at; None for any other file.
    py::object sep() const { return form ? form->sep : py::object(py::none()); }
    // Whether the header cell of column `j` is nameless: such a column is named by its position.
    bool nameless(size_t j) const { return py::len(names.written_cleaned[j]) == 0; }
};

// What get_df does for the file, with what it read kept beside its answer; `with_header` notes the header as
// written too, reading the first rows of a text file or a workbook again where pandas made a column name.
DataFile read_data_file(const Readers& readers, py::object uploaded_file, py::object data_source, py::object is_api,
                        py::object ip_fname, bool with_header);

// Whether the rows of `frame` are labelled 0 to n - 1, as pandas numbers rows that it gives no labels.
bool rows_numbered(const Readers& readers, py::handle frame);

// The numbers that pandas' to_numeric reads of a column's cells: NaN for a cell that holds text, or none.
py::object numbers_read(const Readers& readers, py::handle column);

// A column's values as pandas' to_numeric reads them (numbers_read), or nothing where a cell that is not missing
// holds text.
std::optional<py::object> column_numbers(const Readers& readers, py::handle column);

// Whether `column` (a Series) holds numbers: its dtype numeric, and not bool (nor pandas' nullable boolean).
bool numbers_column(const Readers& readers, py::handle column);

// Whether `column` is a column of float64 values, as pandas reads a column of numbers written with a decimal point (or
// of whole numbers beside missing cells).
bool float64_column(const Readers& readers, py::handle column);

// A line of a text file as its header is read: a byte order mark dropped, without its line ending.
py::object bare_line(py::handle line);

// Whether `line`, a line of a text file, is one that the readers skip: nothing but blanks and tabs once its ending is
// dropped.
bool blank_line(py::handle line);

// The columns of the text file `file` at `positions`, in that order, as its text writes them (a frame of str, an
// empty cell as ''), read again; None where they cannot be read again so (the file changed since, or its rows hold
// labels and a column has no name to read it by).
py::object columns_as_written(const DataFile& file, const std::vector<size_t>& positions);

// `frame`, the test data read from `file`, with its column at `position` (the outcome) read again with pandas'
// nullable dtypes when it is a float column with missing cells: pandas holds a column of integers with empty
// cells as floats, so its labels would read "1.0" where the file writes "1". When the file writes integers the
// column becomes pandas' nullable integer column, and the records explained answer as they would from the file
// without its empty cells. Any other frame (and any parquet file, whose column keeps the type it was written
// with) is returned as it is.
py::object outcome_as_written(const DataFile& file, py::object frame, size_t position);

// --- column_names.cpp ---

struct InputFile;

// A header cell as the file writes it: a workbook's logical cell as the spreadsheet shows it, TRUE or FALSE.
py::object cell_as_written(py::handle cell);

// The first `to` header cells of `file`, as the file writes them.
py::list header_as_written(const DataFile& file, size_t to);

// The column-name cleaning, the one statement of its rule: each label's text with runs of whitespace as one
// blank, stripped, "()" as "(.)" (when any label's text fails, every label is first decoded to ASCII,
// dropping the rest), then every configured escape sequence removed, in list order.
py::list clean_names(const Readers& readers, const py::list& columns);

// clean_names, and a name that cleaning leaves empty named as pandas names an empty header cell:
// unnamed(N), N its position counted from 0.
py::list clean_labels(const Readers& readers, const py::list& columns);

// "Unnamed: N": pandas' name of the column at `position` whose header cell is empty.
py::str unnamed(size_t position);

// Whether the reader named column `j` of `file` "Unnamed: j": pandas' name of an empty header cell, or a cell
// written so.
bool read_as_unnamed(const DataFile& file, size_t j);

// The first character of `label` that a column label may not hold ("[", "]" or "<"), or an empty text.
std::string refused_in(py::handle label);

// The header of `df`, the frame read from `file`, as the file writes it, into `file.names.written`, and its cells
// cleaned, into `file.names.written_cleaned`, with what a text file's last columns and first row show of a short
// header (ShortHeader). Where pandas made a name itself or that row is needed, the first rows are read again: a text
// file's from the first lines its form was judged from, a workbook's from the file (or its copy). A header line that
// pandas' python engine splits otherwise (a malformed quoted cell) is split again by the reader that read the frame.
// A columnar file keeps the names it was written with.
void note_header(py::handle df, DataFile& file);

// numpy's savetxt writes a text file's header after its `comments`, "# " by default ("# Beds,Baths,Price"). The first
// header cell of each file that begins with "# " is read without it where the name so read is one of the other
// file's names (read so too, where its first cell begins so), and not one of its own.
void read_savetxt_headers(InputFile& train, InputFile& test);

// A cause's sentence for a text file whose first header cell begins with "# ", which read_savetxt_headers did not
// read without it: numpy's prefix, and what to do; empty for any other file.
std::string savetxt_prefix(const InputFile& file);

// --- causes.cpp ---

// Where DataFrame.to_csv, to_excel and R's write.csv write a frame's index, as a cause says it.
extern const char* const INDEX_IN_FRONT;

// "write <files> with index=False (row.names=FALSE in R)": a cause's remedy for an index written into `files`.
std::string without_index(const std::string& files);

// How to write numbers plainly, as causes say it: "(decimal=\".\" in pandas, ...)", the settings that write a decimal
// point.
extern const char* const PLAIN_NUMBERS;

// "write the numbers without thousands separators (a number format without them in the spreadsheet)", the remedy
// for thousands separators as causes say it: "Write" to begin a sentence, `aside` said within the parentheses.
std::string without_separators(bool sentence, const std::string& aside = "");

// Where a cause sends the reader for the cleaning rule, instead of restating it.
extern const char* const CLEANING_RULE;

// "the training file 'train.csv'": a data file as a cause names it, by its role and the path it was given as.
std::string file_named(py::handle file, Role role);

// Why get_df refused `file`, read from `path` in the role `role`: the first column, as the file
// writes it, whose cleaned name holds "[", "]" or "<", and the character. A training file's column is renamed
// in the file and in the model; a test file's, which no training column can be named as, in the test file
// alone.
std::string refused_labels_cause(py::handle path, Role role, const DataFile& file);

// For a .csv or .tsv file that is written with another delimiter (TextForm::other), read as fewer columns than its
// first line holds fields at that delimiter or not read at all, where its first line split so holds every name of
// `wanted` (the columns found missing): sentences that say so of `named` (how the cause calls the file), naming
// that delimiter, what to do (write the file with the extension's delimiter, or name it .txt), and decimal commas
// among its fields. Empty for any other file.
// `read_so`, where given, says what reading the file at its extension's delimiter gave ("it lacks ...").
std::string another_delimiter(const DataFile& file, const std::string& named, const py::list& wanted,
                              const std::string& read_so);

// Why `file`, named `named`, gave no frame: written with another delimiter (another_delimiter), empty, not UTF-8,
// or what the reader raised.
std::string unread_cause(const DataFile& file, const std::string& named);

// The cause of a training file without the outcome column: the outcome as given and the columns as read;
// the column that is read as the outcome's cleaned name, when one is; and the delimiter a .txt file was
// split at.
std::string missing_outcome(const InputFile& train, py::handle outcome);

// Printed when a request failed and the model refuses the training file's features (fitted on other names,
// or on another number of them), or the scaler named (`scaler_path`, None for none) was fitted on another number of
// features than the model: the causes that a user's files carry. How many features the model and the scaler were
// fitted on and the columns they are handed; columns read from empty header cells, leading ones being where
// DataFrame.to_csv writes the index by default (and where the scaler was fitted with them and the model without, or
// the model shows that it was fitted on no reading of the file without them: DataFile::index_contradicted, that);
// a nameless column where the model, fitted on as many names, has one that no column holds; a file's index written
// twice, by a frame read back and written again; and names the model was fitted on that the reader cleans into the
// names it is handed. Nothing is printed when the model does not say what it was fitted on, or does not refuse a row
// of these features (even under other names, or more of them, as a pipeline that picks its columns by name takes
// them), and the scaler does not differ from it.
void name_refused_features(py::handle model_path, py::handle scaler_path, const InputFile& train,
                           py::handle outcome);

// The cause of a training file without rows, whatever its header holds; empty for one with rows.
std::string no_training_rows(const InputFile& train);

// The cause of a test file without rows asked for its default record.
std::string without_rows(const InputFile& test, py::handle test_data, bool by_default);

// --- request_files.cpp ---

// A data file of the request: its path and role for the causes, and what was read.
struct InputFile {
    py::object path;
    Role role;
    DataFile data;

    // A path that is not a str fails the request where it fails the reader, with the cause that names
    // `parameter` chained to the reader's error.
    InputFile(const Readers& readers, py::object path, Role role, const char* parameter);
    std::string named() const { return file_named(path, role); }
    // Why the reader gave no frame, or refused a column label; "" when the frame can be used.
    std::string unusable() const;
    // The frame read, or the ValueError that says why it cannot be used.
    py::object usable() const;
    // Whether the file gave no frame and is written with another delimiter than its extension's (a .csv or .tsv
    // file that its reader cannot split): such a file answers as one read as fewer columns does.
    bool unread_at_another_delimiter() const {
        return data.frame.is_none() && !data.names_refused && data.form && !data.form->other.is_none();
    }
};

// `frame` with its rows labelled 0 to n - 1, as the engine reads rows by label where it means their
// positions: a parquet file keeps the index it was written with (shuffled after a train/test split, say).
// None stays None.
py::object numbered(const Readers& readers, py::object frame);

// --- model_evidence.cpp ---

// What `model` predicts of `rows` (its predict), numpy's global generator left as it was: a model that draws from it
// shifts no draw of the request's engine, nor of the host. An error of predict reaches the caller.
py::object predicted_keeping_generator(const Readers& readers, py::handle model, py::handle rows);

// Evidence of two kinds taken together: false where one is false, true where one is true and none false, nothing
// where neither tells.
std::optional<bool> together(std::optional<bool> a, std::optional<bool> b);

// The reading of two, `a` and `b`, that the evidence shows: the one under which it fits (`fits_a`, `fits_b`) while
// under the other it does not; nothing where it fits under both, under none, or cannot be asked.
template <typename Reading>
std::optional<Reading> shown(Reading a, std::optional<bool> fits_a, Reading b, std::optional<bool> fits_b) {
    if (fits_a && fits_b && *fits_a != *fits_b) return *fits_a ? a : b;
    return std::nullopt;
}

// The probability of chance at or below which the model's testimony is strong.
constexpr double STRONG_TESTIMONY = 0.01;

// What the model testifies of two readings of a file (`reading`, where it shows one), and how likely chance explains
// it: 0 for the values the model was fitted on; for its predictions, how likely the outcome column follows them under
// one reading so much more often than under the other by chance, over records where they differ (1: chance explains
// it wholly, as where the column holds one class). Strong where that is at most STRONG_TESTIMONY. Otherwise the
// model's predictions equal the outcome column under one reading and not the other where that can be chance: over a
// few records, or a column that one class dominates, the two readings' predictions differ on a record or two. Weak
// testimony decides only where the files do not contradict it.
template <typename Reading>
struct Testimony {
    std::optional<Reading> reading;
    double chance = 1;
    bool strong() const { return reading && chance <= STRONG_TESTIMONY; }
};

// What a classifier gives beside its predictions (predict_proba): each class's probability, record by record.
struct Probabilities {
    py::list classes = py::list();  // the model's classes, in the order of its probabilities
    std::vector<double> values;     // record k's probability of class c at [k * len(classes) + c]; empty where none
};

// The model's predictions for the rows of a reading of the test data, beside its outcome column.
struct Predictions {
    std::vector<size_t> rows;  // the positions of the rows compared: those with a number in each feature and an outcome
    py::list predicted;        // the model's prediction for each of them
    py::list outcomes;         // the outcome column's value in each of them
    bool equal = false;        // every prediction equals its outcome (see RequestEvidence::predictions)
    Probabilities probabilities;  // a classifier's probabilities for each of them, where it gives them
};

// What the request tells of its files besides their text: the outcome, the mode, and the model and scaler, each read
// from its file once, when first asked. Where a file can be read two ways, the model shows which: the test file's
// outcome column holds the model's prediction for each record (or the true outcome, which the right reading's
// predictions follow far more often than chance), and the model was fitted on the training file's values (a tree
// splits a feature between two of them, and a scaler's mean lies among them). A model or scaler that cannot be read
// or asked shows nothing.
class RequestEvidence {
public:
    RequestEvidence(const Readers& readers, py::handle outcome, py::handle mode, py::handle model, py::handle scaler);

    // The model's classes (classes_); None for a regression, or a model that cannot be read or keeps none.
    py::object classes() const;

    // The model's predictions for the rows of `test` (test data under the training names): the model is handed the
    // columns `features` (the training features, in their order) of each row that holds a number in each and an
    // outcome, as the engine hands it a record (scaled where a scaler is named); a classifier's probabilities too, where
    // it gives them. `equal` where every prediction equals the outcome: a class where it compares equal or is written
    // alike; a value where it is the outcome to the decimals the outcome's text holds. A feature that holds text under
    // this reading is no column the model was fitted on: no rows, not equal. Nothing where the model cannot be asked (a
    // column missing, no such row, a model that fails).
    std::optional<Predictions> predictions(py::handle test, py::handle features) const;

    // Whether the predictions equal the outcome column (`predictions`' `equal`); nothing where they cannot be asked.
    std::optional<bool> predicts(py::handle test, py::handle features) const;

    // The share of the rows of `predicted` whose outcome follows the prediction: a class equal to it, a value nearer to
    // it than half the column's values are.
    double following(const Predictions& predicted) const;

    // Whether the outcome column of `predicted`, one reading's predictions beside it, follows them: true where it
    // follows them beyond chance (at most STRONG_TESTIMONY, weighed as testimony() weighs one reading's: over every
    // record, each by how likely its own outcome follows by chance; a regression's outcome equal to every prediction to
    // the decimals its text holds, by how rarely the column's values are); false where its records are enough to show
    // the reading (a column that followed 70% of them would follow beyond chance, of the records that can show it:
    // those that chance makes follow neither always nor never) and it does not; nothing where they are too few, or
    // where chance explains any agreement (a column that one class dominates).
    std::optional<bool> follows(const Predictions& predicted) const;

    // What the predictions under two readings of the test data show. Weak: they equal the outcome column under one
    // reading and not under the other. Strong: over the rows compared under both, the outcome column follows one
    // reading's predictions (a class: equal to it; a value: nearer to it than half the column's values are) beyond
    // chance on its own, and so much more often than the other's that chance explains it with a probability of at most
    // STRONG_TESTIMONY: over the rows where it follows one and not the other, or by what the model gives each row's
    // outcome beyond a hit (a classifier's probability of its class; a regressor's nearness to it, as the share of the
    // column's values farther from the prediction) under one reading more than under the other. Chance draws each
    // row's outcome from the column's values, one draw for both readings where they read the column alike. A
    // regression's outcome equal to one reading's predictions to the decimals its text holds is weighed by how rarely
    // the column's values are.
    template <typename Reading>
    Testimony<Reading> testimony(Reading a, const std::optional<Predictions>& under_a, Reading b,
                                 const std::optional<Predictions>& under_b) const {
        const Compared found = compared(under_a, under_b);
        if (!found.first) return {};
        return {*found.first ? a : b, found.chance};
    }

    // Whether the model was fitted on `values` (a column's values, in its units; anything numpy makes a float64 array
    // of) as its feature `position` of `count` (the training features in their order): every value that its trees
    // split the feature at is one such a tree makes of them, halfway between two of them (scaled as the scaler scales
    // them, where one is named), and a centring scaler's mean of the feature is theirs. Nothing where the model holds
    // no tree that splits it (a single tree, a forest's, boosting's or a bagging ensemble's) and no scaler is named.
    std::optional<bool> fitted_on(size_t position, size_t count, py::handle values) const;

    // Whether the model was fitted on `without`, the training features under one reading of the training file (once
    // its columns in front are read as its index, or as read), and on no other column. The model, and the scaler where
    // one is named, each tell by the names they were fitted on (feature_names_in_): those of `without`, in any order,
    // and no other; or, fitted on arrays, by how many (n_features_in_): as many as `without` holds tells so where
    // `row_numbers` (the columns that the reading leaves out hold distinct whole numbers from 0 on, as an index's
    // labels are; or it leaves none out) and nothing where not. True where one tells so and none tells other
    // names or another number; false where one does; nothing where neither tells, or where the model or a named scaler
    // cannot be read.
    std::optional<bool> fitted_without(const py::list& without, bool row_numbers) const;

    Readers readers;
    py::handle outcome;

private:
    // What testimony() finds: whether it shows the first reading given (or the second), and its chance.
    struct Compared {
        std::optional<bool> first;
        double chance = 1;
    };
    Compared compared(const std::optional<Predictions>& first, const std::optional<Predictions>& second) const;

    // predictions(), with the probabilities only where `scores` asks for them.
    std::optional<Predictions> predicted(py::handle test, py::handle features, bool scores) const;
    // The probabilities that `model` gives the `rows` rows of `frame`; none where it gives none, or they do not fit.
    Probabilities probabilities(py::handle model, py::handle frame, size_t rows) const;

    py::object model() const;   // None where it cannot be read
    bool regression() const;
    py::object scaler() const;  // None where none is named or it cannot be read
    // The values that the model's trees split a feature at, in the units the model was handed (scaled where a scaler
    // is named): a tree's (halfway between two values as float32, each halved) and a histogram boosting's (halfway
    // between two values binned, their sum halved).
    struct Splits {
        std::vector<double> tree, binned;
    };
    // The splits of each of `count` features; none for a model that is not made of trees, or of another number of
    // features. Found once for each count asked (the readings of a file can differ in their number of features), and
    // valid while the evidence lives.
    const std::vector<Splits>& splits(size_t count) const;

    py::handle mode_, model_path_, scaler_path_;
    mutable std::optional<py::object> model_, scaler_, classes_;
    mutable std::map<size_t, std::vector<Splits>> splits_;  // by the number of features asked
};

// --- short_header.cpp ---

// The frame of the text file `file` (or a workbook's, or a columnar file's) as its reader reads it, where the first
// rows of a text file hold fields past its header (ShortHeader::past_header, counted here) with those fields as each
// row's labels, read as the file writes them (ShortHeader::labels_written) and typed as the reader types them.
py::object read_labelled_frame(DataFile& file);

// Whether the last column of `df`, the frame read from the text file `file`, holds no value in any row, into
// ShortHeader::last_column_blank.
void note_last_column(py::handle df, DataFile& file);

// For a text file whose last column holds no value: whether its first row holds one field more than its header, the
// last of them blank (ShortHeader::first_row_ends_blank), from the row after the header read again (`longer`, where
// it holds more fields than the header).
void note_first_row(DataFile& file, const std::optional<py::list>& longer);

// For a text file whose last column holds no value, read from `df` with its header as written: how many columns at
// its end have neither a header cell nor a value, as where each line ends with delimiters
// (ShortHeader::empty_last_columns).
void count_empty_last_columns(py::handle df, DataFile& file);

// Where the header of the text file `file` holds fewer cells than its rows hold fields, pandas reads each row's
// first fields as its labels and every column's values from the fields after them. Raises a ValueError that names
// the file and what to do:
// - when every row holds one field more and that field is empty (a delimiter ends each row): the delimiter. A
//   training file's empty last column (its header ends with a delimiter too) is refused as well; a test file's is
//   not read;
// - otherwise the same shape comes from rows that hold a field that the header does not name (a value appended to
//   each row, a header cell forgotten). Where the rows hold one field past the header and the model shows one
//   reading (`evidence`: the test file's outcome column holds its predictions, the training file its split values
//   and scaler's means), the file is read so: with row labels where they can be R's row names, or, for a test
//   file, without them, each header cell naming the field at its position and the field past the header not read
//   (the frame of `file` is then replaced). A training file that the model shows so is refused: its field past the
//   header would be a feature. Where the model shows neither, the file is read with row labels only where its
//   evidence allows that reading alone: labels that can be R's row names, columns that so read fit `other`, the
//   request's other file, and the model's classes; and labels written as R writes row names, or that fit no column
//   the header's first cell names. Where the evidence allows no reading or both, the cause names both readings, the
//   header and what shows it.
// Returns otherwise: row labels written without a header cell are no column.
void read_short_header(InputFile& file, const InputFile& other, const RequestEvidence& evidence);

// Whether the model was fitted on the training columns of `frame` (RequestEvidence::fitted_on), every feature that it
// tells of: a feature that holds text does not fit; nothing where the model tells nothing of any feature.
std::optional<bool> fitted_on(py::handle frame, const RequestEvidence& evidence);

// --- index_column.cpp ---

// How many columns in front of `file` are written as DataFrame.to_csv and to_excel write a frame's index, and R's
// write.csv its row names: 1 for a first column under an empty header cell (not a cell written "Unnamed: 0" nor one
// that cleans to nothing), which pandas names "Unnamed: 0"; 2 for a frame read back from such a file and written again,
// its index read back under a cell written "Unnamed: 0" behind the new index's empty cell (which pandas then names
// "Unnamed: 0.1"); 0 for any other file, and one whose rows hold labels past the header.
size_t index_in_front(const DataFile& file);

// DataFrame.to_csv and to_excel write a frame's index in front of its columns under an empty header cell, which pandas
// reads as a column "Unnamed: 0", and R's write.csv its row names under a header cell "" (index_in_front; a frame read
// back and written again holds two such columns). Where the training file's columns in front are so written, are not
// the outcome, and the model shows that it was fitted without them (RequestEvidence::fitted_without), they are read as
// the file's index: no feature, not read. The names that the model or the scaler were fitted on show it; else their
// number of features, as many fewer than the file holds, where each column holds row numbers (distinct whole numbers
// from 0 on, as pandas' index and R's row numbers 1 to n are, and a subset of rows keeps). The count shows nothing of
// which columns are extra: the model must not contradict that reading by its trees' split values and scaler's means,
// nor by its predictions of the other columns against an outcome column (the test file's as that reading pairs it, the
// training file's own) where one's records are enough to show it and none follows them; where it does, the columns
// stay features and DataFile::index_contradicted says why. The test file's columns in front are then read as its index
// too where the test file is so written (its index read back not where a training column has its name) and begins
// with as many nameless cells as the training file does, the index among them, so that the columns after it stand
// where the training file's do; otherwise the test file is read as it is, and the pairing takes its nameless cells as
// they stand. A file so read answers as the same file written without its index: its frame and name lists leave the
// columns out, pandas' names of its other empty header cells ("Unnamed: N") are numbered by their positions without
// them, and DataFile::index_columns counts them. Where pandas would name the columns of that file otherwise (a name so
// numbered is another column's, as a cell written "Unnamed: 1"), the training file is read as it is. Where the first
// header cell is not empty, nothing else is looked at, and the model is not read.
void read_index_column(InputFile& train, InputFile& test, const RequestEvidence& evidence);

// --- column_pairing.cpp ---

// How a column came by a name that other columns of its file hold too.
enum class NameSource {
    written,      // its header cell is written so
    cleaned,      // its header cell is cleaned to it
    by_position,  // it is named by its position, as a nameless cell (empty, or a name that cleans to nothing) is
    repeat,       // pandas names so a repeat of an earlier header cell
};

// Columns of a file that share a name more often than the pairing allows: the name, how many columns may hold it (the
// training file's count of it, where the test file's columns share it; 1 for the training file's), and each column
// that holds it, by its position, with how it came by the name.
struct SharedName {
    struct Column {
        size_t at;
        NameSource source;
    };
    py::object name;
    size_t allowed = 1;
    std::vector<Column> columns;
};

// Of the test columns that stand for one training column, the one whose values the request shows are that column's
// (`at`), and what shows it: the model's predictions equal the test file's outcome column with its values and not with
// another's, or its values alone lie within the training column's range, from `low` to `high`.
struct KeptColumn {
    enum class Shown { by_predictions, by_range };
    size_t at = 0;
    Shown shown = Shown::by_predictions;
    py::object low = py::none(), high = py::none();
};

// Test columns that share a name more often than the training file does (`shared`), and what to do about them.
struct RepeatedCells {
    enum class Remedy {
        keep,             // keep as many as the training file has under that name: `kept`, where the request shows it
        index_read_back,  // the one column of `extra`, beside a nameless cell at position 0, is written as pandas names
                          // the training file's nameless column there: that index read back, behind a new index
        not_training,     // the columns of `extra`, beside cells that stand for nameless training columns, are no
                          // training columns
    };
    SharedName shared;
    Remedy remedy = Remedy::keep;
    std::optional<KeptColumn> kept;
    py::list extra = py::list();  // the header cells, as written, of the columns not named by their position
};

// What to do where the two headers disagree up to the last nameless cell of either (the training file holds one).
struct HeaderLayout {
    enum class Remedy {
        write_cell,  // the test file's cell at `at` is written otherwise than the training file's nameless cell there
        index,       // one file (`in_train`: the training file) begins with `more` nameless columns more than the
                     // other and holds as many more in all, as where an index is written in front (`in_both`: both
                     // begin with an empty cell, and both hold one)
        no_cell,     // the test file holds no nameless cell written as the training file's nameless cell at `at`
        order,       // the test file holds a nameless cell written as each of the training file's: another order
    };
    // What the model shows of an index in front of the training file alone (Remedy::index).
    enum class Index {
        remove,        // nothing against it: the files are to be written without their index
        contradicted,  // it was fitted on no reading of the file without it (DataFile::index_contradicted)
        taken,         // it was fitted on the training features as read, the columns in front among them
    };
    Remedy remedy = Remedy::order;
    size_t at = 0;
    size_t more = 0;
    bool in_train = false, in_both = false;
    Index index = Index::remove;
};

// A named training feature that no test column holds, and what shows of it: whether pandas named it so as a repeat of
// an earlier header cell, and the first nameless test cell read as its name, if any (`by_position`: where that cell
// stands for the training file's nameless column at its position).
struct LackingColumn {
    size_t at = 0;
    bool repeat = false;
    std::optional<size_t> nameless_cell;
    bool by_position = false;
};

// Refuses training columns that share a name (written so, cleaned to it, or named by their positions): a ValueError
// that names them and says to rename them.
void refuse_shared_names(const InputFile& train);

// A test file read as fewer columns than its first line holds fields at another delimiter than its extension's,
// where split so it holds the training columns and the outcome that it lacks as read: raises a ValueError that says
// so (another_delimiter). Returns otherwise.
void refuse_another_delimiter(const InputFile& train, const InputFile& test, py::handle outcome);

// The test data as the engine reads it: the test file's columns paired with the training file's, under the
// training file's names, in the test file's order, with its "Confidence Score" column; the test file's other
// columns are not read. A nameless training column (an empty header cell, or a name that cleans to nothing) is
// paired with the test file's column at the same position, and every other column by its header cell as
// written and cleaned, a repeated cell in order; a test file's empty last columns are left out. Where the columns
// cannot be paired, a ValueError names the first problem (as causes.cpp words it): test columns that share a name
// more often than the training file does; training columns or the outcome that the test file lacks; and headers that
// disagree up to their last nameless cell. A test column taken for two training columns is an internal fault (a
// RuntimeError): the pairing never takes one so.
struct PairedTest {
    py::object frame;
    std::vector<std::optional<size_t>> at;  // the test file's column of each training column, if any
};
PairedTest paired_test_data(const InputFile& train, const InputFile& test, const RequestEvidence& evidence);

// --- causes.cpp: the causes of columns that cannot be paired ---

// The cause of training columns that share a name (`shared`): how each came by it, and to rename them apart.
std::string shared_training_names(const InputFile& train, const SharedName& shared);

// The cause of test columns that share a name more often than the training file does (`repeated`): how each came by
// it, and which to keep, or why some are no training columns.
std::string repeated_test_cells(const InputFile& test, const RepeatedCells& repeated);

// The cause of a test file that lacks training columns: `lacking` (missing_features' words), what shows of the named
// ones that it lacks (`columns`), and numpy's header prefix in either file (savetxt_prefix).
std::string test_lacks_columns(const InputFile& train, const InputFile& test, const std::string& lacking,
                               const std::vector<LackingColumn>& columns);

// The cause of headers that disagree up to the last nameless cell of either: the training file's nameless columns,
// both headers (the test file's first `width` cells) and what to do (`layout`).
std::string disagreeing_headers(const InputFile& train, const InputFile& test, size_t width,
                                const HeaderLayout& layout);

// --- decimal_mark.cpp ---

// How the numbers of a request's text files are read where a '.' may group thousands: the cause of the first column
// refused (empty when none is), and the columns read as thousands, each by its position (the training file's, in its
// frame; the test file's, in the test data, PairedTest::frame) and its values, a float64 array.
struct MarkReading {
    std::string refused;
    std::vector<std::pair<size_t, py::object>> training, test;
};

// Whether the reader may take a '.' of `file` that groups thousands for a decimal point: a text file not split at
// commas.
bool point_ambiguous(const DataFile& file);

// Whether `column` of `file` may hold numbers whose '.' groups thousands, read as decimals ("14.917" as 14.917): in a
// file where '.' is ambiguous, a float64 column whose values that are not whole such a '.' can be read as, beside
// whole numbers. read_decimal_marks judges its reading.
bool may_read_groups(const DataFile& file, py::handle column);

// The decimal mark of the text files of a request, judged from what both files show and what the model shows. In a
// text file not split at commas the reader takes every '.' for a decimal point, where a spreadsheet writes 1698 as
// "1.698". A column read as numbers whose '.' stands only between one to three leading digits and three digits can
// be read both ways. Only the columns that the request reads give evidence (every training column; the test file's
// columns that `paired` pairs with them), and a file whose numbers show its '.' reads one way: as decimals where a
// number holds a '.' before one, two or more than three digits, after a leading 0, or an exponent (PointCells); as
// thousands where one holds a decimal comma or two '.', which is refused beside whole numbers. Where the files leave
// both readings, the model decides (`evidence`): a training column by the values its trees split the feature at and
// its scaler's mean, the test file's columns together by its predictions against the outcome column; the column is
// read so, as thousands or as decimals. Where the model shows neither, the other file's same column decides by its
// range: the column's values that are not whole read as decimals lie within it and read as thousands do not, or the
// other way round (refused); then by values that are not whole where its '.' can only be a decimal point (a file split
// at commas, a workbook, a parquet file, or a text file that shows a decimal point), within reach of its range. A
// column beside whole numbers that nothing decides is refused; one whose every number holds a '.' before three digits
// is read as decimals. A test column whose '.' values, read as decimals, fall outside the range of a training column
// of whole numbers and, read as thousands, inside it, as all its other values do, is refused too; and a training
// column whose every number holds a '.' before three digits, in a file that shows no decimal point, beside a test
// column of whole numbers that fall in its range read as thousands and not read as decimals. The training file's
// columns are judged first, and the test file's beside them as judged. The text of a column is read again only where
// the values read decide nothing, and of a file's other columns only where nothing else decides.
MarkReading read_decimal_marks(const InputFile& train, const InputFile& test, const PairedTest& paired,
                               const RequestEvidence& evidence);

}  // namespace qx::files
