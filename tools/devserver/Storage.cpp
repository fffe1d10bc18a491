/*
 * Keeps the service's accounts, session and Facebook tokens, uploads and support tickets in one
 * SQLite file. The constructor opens or creates the file, turns on foreign keys and runs the
 * schema; because its tables are IF NOT EXISTS, an existing file can be opened again. Every method
 * here except the constructor, destructor and attachmentsOf takes mutex_ before using the
 * connection. Each goes through Statement, which binds all values and turns any SQLite failure
 * into StorageError. putAccount and addTicket write several rows, so they run inside BEGIN
 * IMMEDIATE and roll back when anything throws. Tokens are found by the hash the caller passes.
 */
#include "Storage.h"

#include <sqlite3.h>

#include "Crypto.h"

namespace {

// Emails are unique without regard to case (COLLATE NOCASE), so "A@x" and "a@x" are one account,
// and lookups by email match either. Text from uploads and tickets is stored as BLOB so that its
// bytes survive in any encoding.
const char* const SCHEMA = R"SQL(
BEGIN;
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  nickname TEXT NOT NULL,
  facebook_id TEXT UNIQUE,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  iterations INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS facebook_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS uploads (
  id INTEGER PRIMARY KEY,
  public_id TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  computer_model BLOB NOT NULL,
  version BLOB NOT NULL,
  document BLOB NOT NULL,
  log BLOB NOT NULL,
  created INTEGER NOT NULL,
  finished INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY,
  email BLOB NOT NULL,
  subject BLOB NOT NULL,
  message BLOB NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ticket_attachments (
  id INTEGER PRIMARY KEY,
  ticket_id INTEGER NOT NULL REFERENCES tickets(id),
  name BLOB NOT NULL,
  content_type BLOB NOT NULL,
  data BLOB NOT NULL
);
COMMIT;
)SQL";

// Facebook stand-in users get ids in Facebook's 15-digit range.
constexpr std::int64_t FACEBOOK_ID_BASE = 100000000000000;

}  // namespace

// One prepared statement; values are always bound, never pasted into the SQL.
class Storage::Statement {
public:
    // A length of -1 makes SQLite read the SQL up to its terminating zero.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // Copying is deleted so that only one object finalizes each statement handle.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the value, so a temporary such as nicknameOf(email) can
    // be bound and destroyed before step. The explicit size keeps embedded zero bytes.
    Statement& text(int index, const std::string& value) {
        check(
            sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Bytes as they came: uploads and tickets may carry any encoding.
    Statement& blob(int index, const std::string& value) {
        check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& integer(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }

    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Any other result throws, for example a constraint violation from a duplicate email or
        // public id; fail never returns.
        fail("step");
    }
    // For statements that yield no rows: steps until SQLITE_DONE.
    void run() {
        while (step()) {
        }
    }

    std::string column(int index) const {
        // The pointer is fetched before the byte count, so both describe the same value. A NULL
        // column or an empty value gives a null pointer and so an empty string; an account with no
        // facebook_id reads as "".
        const void* data = sqlite3_column_blob(stmt_, index);
        const int size = sqlite3_column_bytes(stmt_, index);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                    : std::string();
    }
    std::int64_t number(int index) const { return sqlite3_column_int64(stmt_, index); }
    bool isNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

private:
    // Any bind failure throws, such as an index beyond the statement's parameters.
    void check(int rc) {
        if (rc != SQLITE_OK) fail("bind");
    }
    [[noreturn]] void fail(const char* what) const {
        throw StorageError(std::string("database ") + what + " failed: " + sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

void execute(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StorageError("database setup failed: " + message);
    }
}

}  // namespace

Storage::Storage(const std::string& path) {
    // FULLMUTEX lets several threads use the connection. mutex_ also keeps each method's
    // statements together with its sqlite3_changes and last_insert_rowid readings.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can leave a handle even when it fails, and that handle must still be
        // closed; a null handle means allocation failed.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StorageError("cannot open the database '" + path + "': " + message);
    }
    try {
        // When the file is locked, statements retry for up to two seconds before they fail as
        // busy.
        sqlite3_busy_timeout(db_, 2000);
        // Foreign keys are off by default on each connection; without this, REFERENCES would not
        // be enforced.
        execute(db_, "PRAGMA foreign_keys = ON;");
        execute(db_, SCHEMA);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Storage::~Storage() {
    sqlite3_close(db_);
}

namespace {

// Column order must match the "id, email, nickname, facebook_id, created" lists of the SELECTs
// below.
template <typename Row>
Account readAccount(const Row& row) {
    Account a;
    a.id = row.number(0);
    a.email = row.column(1);
    a.nickname = row.column(2);
    a.facebookId = row.column(3);
    a.created = static_cast<std::time_t>(row.number(4));
    return a;
}

// Everything before the first '@'. With no '@', find gives npos and the whole email becomes the
// nickname.
std::string nicknameOf(const std::string& email) {
    return email.substr(0, email.find('@'));
}

}  // namespace

// Stores or replaces a password. An existing email gets a fresh salt and hash but keeps its id,
// nickname and facebook id; a new email is inserted. Salt and hash are made before the lock so
// that slow hashing does not hold up other requests.
Account Storage::putAccount(const std::string& email, const std::string& password, int iterations,
                            std::time_t now) {
    const std::string salt = Crypto::randomBytes(16);
    const std::string hash = Crypto::pbkdf2(password, salt, iterations);
    std::lock_guard<std::mutex> lock(mutex_);
    // IMMEDIATE takes the write lock at once, so no other writer can add the same email between
    // the UPDATE and the INSERT.
    execute(db_, "BEGIN IMMEDIATE;");
    try {
        Statement update(db_, "UPDATE accounts SET salt = ?1, hash = ?2, iterations = ?3 WHERE email = ?4");
        update.blob(1, salt).blob(2, hash).integer(3, iterations).text(4, email).run();
        // No changed rows means the email is new.
        if (sqlite3_changes(db_) == 0) {
            Statement insert(db_,
                             "INSERT INTO accounts (email, nickname, salt, hash, iterations, created) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            insert.text(1, email)
                .text(2, nicknameOf(email))
                .blob(3, salt)
                .blob(4, hash)
                .integer(5, iterations);
            insert.integer(6, now).run();
            const std::int64_t id = sqlite3_last_insert_rowid(db_);
            Statement fb(db_, "UPDATE accounts SET facebook_id = ?1 WHERE id = ?2");
            // The facebook id comes from the row id: id 7 becomes "100000000000007", so it is
            // unique as long as ids are.
            fb.text(1, std::to_string(FACEBOOK_ID_BASE + id)).integer(2, id).run();
        }
        execute(db_, "COMMIT;");
    } catch (...) {
        // The rollback's own result is ignored so that the original exception is the one rethrown.
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
    // Reads the row back by email so that both the update path and the insert path return the
    // stored account.
    Statement select(db_, "SELECT id, email, nickname, facebook_id, created FROM accounts WHERE email = ?1");
    select.text(1, email);
    if (!select.step()) throw StorageError("the account just stored is missing");
    return readAccount(select);
}

// Returns the account only when the password matches. An unknown email, a stored iteration count
// of zero or less, or a wrong password all give nothing.
std::optional<Account> Storage::checkPassword(const std::string& email, const std::string& password) {
    std::string salt, hash;
    int iterations = 0;
    Account account;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement select(db_,
                         "SELECT id, email, nickname, facebook_id, created, salt, hash, iterations "
                         "FROM accounts WHERE email = ?1");
        select.text(1, email);
        if (!select.step()) return std::nullopt;
        account = readAccount(select);
        salt = select.column(5);
        hash = select.column(6);
        iterations = static_cast<int>(select.number(7));
    }
    // Hashing takes a while; other requests need not wait for it.
    if (iterations <= 0 || !Crypto::equalSecrets(Crypto::pbkdf2(password, salt, iterations), hash))
        return std::nullopt;
    return account;
}

std::optional<Account> Storage::account(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT id, email, nickname, facebook_id, created FROM accounts WHERE id = ?1");
    select.integer(1, id);
    if (!select.step()) return std::nullopt;
    return readAccount(select);
}

std::optional<Account> Storage::accountByFacebookId(const std::string& facebookId) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_,
                     "SELECT id, email, nickname, facebook_id, created FROM accounts WHERE facebook_id = ?1");
    select.text(1, facebookId);
    if (!select.step()) return std::nullopt;
    return readAccount(select);
}

std::vector<Account> Storage::accounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT id, email, nickname, facebook_id, created FROM accounts ORDER BY id");
    std::vector<Account> out;
    while (select.step()) out.push_back(readAccount(select));
    return out;
}

// Storing the same token hash twice breaks the primary key and throws.
void Storage::addSession(const std::string& tokenHash, const Grant& grant) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement insert(db_, "INSERT INTO sessions (token_hash, account_id, expires) VALUES (?1, ?2, ?3)");
    insert.text(1, tokenHash).integer(2, grant.accountId).integer(3, grant.expires).run();
}

// Returns the grant as stored; expires is not compared with the time here.
std::optional<Grant> Storage::session(const std::string& tokenHash) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT account_id, expires FROM sessions WHERE token_hash = ?1");
    select.text(1, tokenHash);
    if (!select.step()) return std::nullopt;
    return Grant{select.number(0), static_cast<std::time_t>(select.number(1))};
}

// Same rules as addSession, in the separate facebook_tokens table.
void Storage::addFacebookToken(const std::string& tokenHash, const Grant& grant) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO facebook_tokens (token_hash, account_id, expires) VALUES (?1, ?2, ?3)");
    insert.text(1, tokenHash).integer(2, grant.accountId).integer(3, grant.expires).run();
}

std::optional<Grant> Storage::facebookToken(const std::string& tokenHash) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT account_id, expires FROM facebook_tokens WHERE token_hash = ?1");
    select.text(1, tokenHash);
    if (!select.step()) return std::nullopt;
    return Grant{select.number(0), static_cast<std::time_t>(select.number(1))};
}

namespace {

const char* const UPLOAD_COLUMNS =
    "SELECT id, public_id, account_id, computer_model, version, document, log, created, finished FROM "
    "uploads";

template <typename Row>
Upload readUpload(const Row& row) {
    Upload u;
    u.id = row.number(0);
    u.publicId = row.column(1);
    u.accountId = row.number(2);
    u.computerModel = row.column(3);
    u.version = row.column(4);
    u.document = row.column(5);
    u.log = row.column(6);
    u.created = static_cast<std::time_t>(row.number(7));
    u.finished = row.number(8) != 0;
    return u;
}

}  // namespace

// Sets upload.id from the new row. finished starts at 0 from the column default, and a repeated
// publicId throws.
void Storage::addUpload(Upload& upload) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement insert(
        db_,
        "INSERT INTO uploads (public_id, account_id, computer_model, version, document, log, created) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.text(1, upload.publicId).integer(2, upload.accountId).blob(3, upload.computerModel);
    insert.blob(4, upload.version)
        .blob(5, upload.document)
        .blob(6, upload.log)
        .integer(7, upload.created)
        .run();
    upload.id = sqlite3_last_insert_rowid(db_);
}

std::optional<Upload> Storage::upload(const std::string& publicId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // UPLOAD_COLUMNS is a whole SELECT, so readUpload's indexes follow one column list.
    Statement select(db_, (std::string(UPLOAD_COLUMNS) + " WHERE public_id = ?1").c_str());
    select.text(1, publicId);
    if (!select.step()) return std::nullopt;
    return readUpload(select);
}

std::vector<Upload> Storage::uploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Newest first.
    Statement select(db_, (std::string(UPLOAD_COLUMNS) + " ORDER BY id DESC").c_str());
    std::vector<Upload> out;
    while (select.step()) out.push_back(readUpload(select));
    return out;
}

// False when no upload has that publicId. An already finished upload still counts as changed,
// because the matched row is written again.
bool Storage::finishUpload(const std::string& publicId) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement update(db_, "UPDATE uploads SET finished = 1 WHERE public_id = ?1");
    update.text(1, publicId).run();
    return sqlite3_changes(db_) > 0;
}

void Storage::addTicket(Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ticket and its attachments go in one transaction, so a failed attachment leaves no
    // half-stored ticket.
    execute(db_, "BEGIN IMMEDIATE;");
    try {
        Statement insert(db_,
                         "INSERT INTO tickets (email, subject, message, created) VALUES (?1, ?2, ?3, ?4)");
        insert.blob(1, ticket.email)
            .blob(2, ticket.subject)
            .blob(3, ticket.message)
            .integer(4, ticket.created);
        insert.run();
        const std::int64_t id = sqlite3_last_insert_rowid(db_);
        for (const auto& a : ticket.attachments) {
            Statement attach(db_,
                             "INSERT INTO ticket_attachments (ticket_id, name, content_type, data) "
                             "VALUES (?1, ?2, ?3, ?4)");
            attach.integer(1, id).blob(2, a.name).blob(3, a.contentType).blob(4, a.data).run();
        }
        execute(db_, "COMMIT;");
        // ticket.id is set only after COMMIT succeeds.
        ticket.id = id;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

// Takes no lock itself; ticket and tickets call it while they hold mutex_.
std::vector<TicketAttachment> Storage::attachmentsOf(std::int64_t ticketId) {
    Statement select(
        db_, "SELECT name, content_type, data FROM ticket_attachments WHERE ticket_id = ?1 ORDER BY id");
    select.integer(1, ticketId);
    std::vector<TicketAttachment> out;
    while (select.step()) out.push_back({select.column(0), select.column(1), select.column(2)});
    return out;
}

std::optional<Ticket> Storage::ticket(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT id, email, subject, message, created FROM tickets WHERE id = ?1");
    select.integer(1, id);
    if (!select.step()) return std::nullopt;
    // The empty last member is the attachment list, filled next in insertion order.
    Ticket t{select.number(0),
             select.column(1),
             select.column(2),
             select.column(3),
             static_cast<std::time_t>(select.number(4)),
             {}};
    t.attachments = attachmentsOf(t.id);
    return t;
}

std::vector<Ticket> Storage::tickets() {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT id, email, subject, message, created FROM tickets ORDER BY id DESC");
    std::vector<Ticket> out;
    while (select.step()) {
        out.push_back({select.number(0),
                       select.column(1),
                       select.column(2),
                       select.column(3),
                       static_cast<std::time_t>(select.number(4)),
                       {}});
    }
    // Attachments are filled in after all tickets are read, with one query per ticket.
    for (auto& t : out) t.attachments = attachmentsOf(t.id);
    return out;
}
