/*
 * Stores contents as rows of one SQLite table and turns the rows back into CContentsData objects.
 * Open checks the file and prepares it before handing out a catalogue, retrying while another
 * process holds a lock. Add, Remove, Count and List then work on that one connection, each with
 * its own short-lived statements, and report failure as false plus a message. Text is UTF-8 in the
 * database and in the active code page in the objects, so it is converted on each crossing.
 */
#include "Catalogue.h"

#include "win32/codepage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

// Used twice: as SQLite's own wait for a lock, and as the bound of the retry loop in Open.
const int kBusyTimeoutMs = 30000;

// Call this straight after the failing step, since the next call on the connection replaces
// SQLite's message.
std::string Message(sqlite3* db, const char* what) {
    std::string text = what;
    text += ": ";
    text += db ? sqlite3_errmsg(db) : "out of memory";
    return text;
}

// `error` is written only on failure. SQLite allocates the message, so it must go back through
// sqlite3_free, which accepts null.
bool Exec(sqlite3* db, const char* sql, std::string* error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    *error = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

// Finalizes the statement on every way out of a scope; finalizing null does nothing. A statement
// left open would keep sqlite3_close from closing the connection.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

// Text columns hold UTF-8; the contents' texts are in the active code page.
std::string ToUtf8(const CString& ansi) {
    return win32::AnsiToUtf8(ansi.Str());
}
CString FromUtf8(const unsigned char* utf8) {
    return CString(win32::Utf8ToAnsi(utf8 ? reinterpret_cast<const char*>(utf8) : ""));
}

// AUTOINCREMENT keeps the numbers of deleted rows from being given out again, so a number a caller
// still holds cannot come to mean another content.
const char kCreateSchema[] = "CREATE TABLE IF NOT EXISTS contents ("
                             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " path TEXT NOT NULL,"
                             " title TEXT NOT NULL DEFAULT '',"
                             " format_type INTEGER NOT NULL,"
                             " media_type INTEGER NOT NULL,"
                             " play_ms INTEGER NOT NULL,"
                             " volume_kb INTEGER NOT NULL,"
                             " thumbnail BLOB,"
                             " added TEXT NOT NULL DEFAULT (datetime('now')));";

// What checking and setting up an opened catalogue came to.
enum class Setup { Ready, Busy, Refused };

// Checks the database and makes it ready (write-ahead log, schema). Another process setting up the
// same new catalogue at that moment can make a step answer "locked" at once, without waiting: that is
// Busy, and the caller tries again; any other failure refuses the file with the reason in *why.
Setup PrepareCatalogue(sqlite3* db, std::string* why) {
    // The low byte is the primary result code: the extended busy code 517 gives 517 & 255 = 5,
    // SQLITE_BUSY. The code must be read before any further call on the connection.
    auto fail = [&](const std::string& reason) {
        const int code = sqlite3_errcode(db) & 0xff;
        *why = reason;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED ? Setup::Busy : Setup::Refused;
    };
    // Reading the header first: a file that is not a database fails here, before anything is written.
    std::string msg;
    Statement version;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &version.s, nullptr) != SQLITE_OK ||
        sqlite3_step(version.s) != SQLITE_ROW)
        return fail(sqlite3_errmsg(db));
    int schema = sqlite3_column_int(version.s, 0);
    // Finalized early because an unfinished read would hold a lock in the way of the journal mode
    // change below. The null keeps the destructor from finalizing it a second time.
    sqlite3_finalize(version.s);
    version.s = nullptr;
    if (schema > CCatalogue::kSchemaVersion)
        return fail("it was made by a newer version (schema " + std::to_string(schema) + ").");
    {
        // The inner scope ends this read before the journal mode changes. An intact database
        // answers with the single row "ok"; otherwise the first row goes into the message.
        Statement check;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &check.s, nullptr) != SQLITE_OK ||
            sqlite3_step(check.s) != SQLITE_ROW)
            return fail(sqlite3_errmsg(db));
        const unsigned char* text = sqlite3_column_text(check.s, 0);
        std::string answer = text ? reinterpret_cast<const char*>(text) : "";
        if (answer != "ok")
            return fail("the database is damaged (" + answer + ").");
    }
    if (schema != 0 && schema == CCatalogue::kSchemaVersion) {
        // An existing catalogue must have its table.
        Statement t;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='contents';", -1,
                               &t.s, nullptr) != SQLITE_OK ||
            sqlite3_step(t.s) != SQLITE_ROW)
            return fail("it has no contents table.");
    }
    // The journal mode is stored in the file, but the synchronous setting belongs to the
    // connection and has to be made at every open.
    if (!Exec(db, "PRAGMA journal_mode=WAL;", &msg) || !Exec(db, "PRAGMA synchronous=NORMAL;", &msg))
        return fail(msg);
    if (schema == 0) {
        // A new database (or one older than versioning): create the schema in one transaction.
        if (!Exec(db, "BEGIN IMMEDIATE;", &msg))
            return fail(msg);
        // Table and version number are committed together, so no other process sees one without
        // the other. If two processes both read version 0, the second waits for the write lock,
        // finds the table present and sets the same version again.
        if (!Exec(db, kCreateSchema, &msg) || !Exec(db, "PRAGMA user_version=1;", &msg) ||
            !Exec(db, "COMMIT;", &msg)) {
            const Setup failed = fail(msg); // judged before the rollback replaces the error code
            std::string ignored;
            Exec(db, "ROLLBACK;", &ignored);
            return failed;
        }
    }
    return Setup::Ready;
}

} // namespace

std::unique_ptr<CCatalogue> CCatalogue::Open(const std::string& posixPath, std::string* error) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(posixPath.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = "The catalogue " + posixPath + " cannot be opened (" +
                 (db ? sqlite3_errmsg(db) : "no memory") + ").";
        // SQLite usually supplies a handle even when opening fails. It holds the message used
        // above and must still be closed, in that order.
        sqlite3_close(db);
        return nullptr;
    }
    // Set before the preparation, so that its statements already wait for locks where SQLite
    // allows it.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // From here the catalogue object owns the connection, and returning a refusal closes it
    // through the destructor.
    std::unique_ptr<CCatalogue> cat(new CCatalogue(db));
    auto refuse = [&](const std::string& why) {
        *error = "The catalogue " + posixPath + " is not usable and was left as it is: " + why;
        return nullptr;
    };
    std::string why;
    Setup setup = PrepareCatalogue(db, &why);
    // Only the pauses are counted, at most 30000 / 20 = 1500 of them; time spent waiting inside
    // SQLite comes on top.
    for (int waited = 0; setup == Setup::Busy && waited < kBusyTimeoutMs; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setup = PrepareCatalogue(db, &why);
    }
    if (setup != Setup::Ready)
        return refuse(why);
    return cat;
}

CCatalogue::~CCatalogue() {
    sqlite3_close(m_db);
}

bool CCatalogue::Add(std::vector<CContentsData*>& contents, long long limit, std::string* error) {
    // Taking the write lock before counting keeps the limit true across processes: two of them
    // cannot both see the last free place and fill it.
    if (!Exec(m_db, "BEGIN IMMEDIATE;", error))
        return false;
    // The message is built first because the rollback would replace it.
    auto fail = [&](const char* what) {
        *error = Message(m_db, what);
        std::string ignored;
        Exec(m_db, "ROLLBACK;", &ignored);
        return false;
    };
    {
        Statement count;
        if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM contents;", -1, &count.s, nullptr) != SQLITE_OK ||
            sqlite3_step(count.s) != SQLITE_ROW)
            return fail("counting the contents");
        long long have = sqlite3_column_int64(count.s, 0);
        // The batch is judged as a whole: with 29999 contents and a limit of 30000, adding two is
        // refused and neither is stored.
        if (have + static_cast<long long>(contents.size()) > limit) {
            std::string ignored;
            Exec(m_db, "ROLLBACK;", &ignored);
            *error = "The catalogue is full (" + std::to_string(limit) + " contents).";
            return false;
        }
    }
    Statement insert;
    if (sqlite3_prepare_v2(
            m_db,
            "INSERT INTO contents (path, title, format_type, media_type, play_ms, volume_kb, thumbnail)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);",
            -1, &insert.s, nullptr) != SQLITE_OK)
        return fail("preparing the insert");
    // The numbers wait here until the commit, so contents of a batch that is rolled back never
    // carry one.
    std::vector<long long> ids;
    for (CContentsData* c : contents) {
        std::string path = ToUtf8(c->GetFilePath());
        std::string title = ToUtf8(c->GetString());
        tPLAYTIME t{};
        c->GetPlayTime(&t);
        const auto& thumb = c->GetThumbNailBytes();
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
        // these local strings.
        sqlite3_bind_text(insert.s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.s, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert.s, 3, c->GetDataFormatType());
        // Bound as 64 bits because a DWORD above 0x7FFFFFFF would turn negative as an int.
        sqlite3_bind_int64(insert.s, 4, c->GetMediaType());
        sqlite3_bind_int64(insert.s, 5, static_cast<sqlite3_int64>(t.totalMs));
        sqlite3_bind_int64(insert.s, 6, c->GetFileVolume());
        if (thumb.empty())
            sqlite3_bind_null(insert.s, 7);
        else
            sqlite3_bind_blob(insert.s, 7, thumb.data(), static_cast<int>(thumb.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert.s) != SQLITE_DONE)
            return fail("adding a content");
        ids.push_back(sqlite3_last_insert_rowid(m_db));
        // A statement that has run must be reset before it can be bound again; clearing the
        // bindings also drops the copied texts and picture.
        sqlite3_reset(insert.s);
        sqlite3_clear_bindings(insert.s);
    }
    // A failed commit can leave the transaction open, and the next BEGIN on this connection would
    // then fail, hence the rollback.
    if (!Exec(m_db, "COMMIT;", error)) {
        std::string ignored;
        Exec(m_db, "ROLLBACK;", &ignored);
        return false;
    }
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i]->SetContentsID(ids[i]);
    return true;
}

// Deleting a number that does not exist succeeds with *found false; false is returned only for a
// database error.
bool CCatalogue::Remove(long long id, bool* found, std::string* error) {
    Statement del;
    if (sqlite3_prepare_v2(m_db, "DELETE FROM contents WHERE id = ?1;", -1, &del.s, nullptr) != SQLITE_OK) {
        *error = Message(m_db, "removing a content");
        return false;
    }
    sqlite3_bind_int64(del.s, 1, id);
    if (sqlite3_step(del.s) != SQLITE_DONE) {
        *error = Message(m_db, "removing a content");
        return false;
    }
    *found = sqlite3_changes(m_db) > 0;
    return true;
}

bool CCatalogue::Count(long long* count, std::string* error) {
    Statement s;
    if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM contents;", -1, &s.s, nullptr) != SQLITE_OK ||
        sqlite3_step(s.s) != SQLITE_ROW) {
        *error = Message(m_db, "counting the contents");
        return false;
    }
    *count = sqlite3_column_int64(s.s, 0);
    return true;
}

// A positive id reads that one row, anything else reads all. Rows are appended to `out`, and
// finding none still counts as success.
bool CCatalogue::List(std::vector<std::unique_ptr<CContentsData>>* out, long long id, std::string* error) {
    Statement s;
    const char* sql = id > 0
                          ? "SELECT id, path, title, format_type, media_type, play_ms, volume_kb, thumbnail"
                            " FROM contents WHERE id = ?1;"
                          : "SELECT id, path, title, format_type, media_type, play_ms, volume_kb, thumbnail"
                            " FROM contents ORDER BY id;";
    if (sqlite3_prepare_v2(m_db, sql, -1, &s.s, nullptr) != SQLITE_OK) {
        *error = Message(m_db, "reading the contents");
        return false;
    }
    if (id > 0)
        sqlite3_bind_int64(s.s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        auto c = std::make_unique<CContentsData>();
        c->SetContentsID(sqlite3_column_int64(s.s, 0));
        // The file name has no column of its own; SetFilePath derives it from the path again.
        c->SetFilePath(FromUtf8(sqlite3_column_text(s.s, 1)));
        c->SetString(FromUtf8(sqlite3_column_text(s.s, 2)));
        c->SetDataFormatType(static_cast<DataFormatType>(sqlite3_column_int(s.s, 3)));
        c->SetMediaType(static_cast<DWORD>(sqlite3_column_int64(s.s, 4)));
        long long ms = sqlite3_column_int64(s.s, 5);
        c->SetPlayTime(ms > 0 ? static_cast<uint64_t>(ms) : 0);
        long long kb = sqlite3_column_int64(s.s, 6);
        // A size that does not fit a DWORD becomes 0 instead of being cut: 4294967296 would
        // otherwise wrap.
        c->SetFileVolume(kb > 0 && kb <= 0xFFFFFFFFll ? static_cast<DWORD>(kb) : 0);
        // SQLite owns this memory only until the next step, so the bytes are copied below.
        // SetThumbNail drops them if they are no well-formed picture.
        const void* blob = sqlite3_column_blob(s.s, 7);
        int bytes = sqlite3_column_bytes(s.s, 7);
        if (blob && bytes > 0) {
            const BYTE* b = static_cast<const BYTE*>(blob);
            c->SetThumbNail(std::vector<BYTE>(b, b + bytes));
        }
        out->push_back(std::move(c));
    }
    // The loop ends on the last row as well as on an error, and only SQLITE_DONE means the list is
    // complete. After an error, the rows read so far remain in `out`.
    if (rc != SQLITE_DONE) {
        *error = Message(m_db, "reading the contents");
        return false;
    }
    return true;
}
