#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

struct StorageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string nickname;
    std::string facebookId;  // the id its Facebook stand-in user has
    std::time_t created = 0;
};

// A session or Facebook access token: whose it is and until when.
struct Grant {
    std::int64_t accountId = 0;
    std::time_t expires = 0;
};

struct Upload {
    std::int64_t id = 0;
    std::string publicId;  // the unguessable part of the completion address
    std::int64_t accountId = 0;
    std::string computerModel;
    std::string version;
    std::string document;
    std::string log;
    std::time_t created = 0;
    bool finished = false;
};

struct TicketAttachment {
    std::string name;
    std::string contentType;
    std::string data;  // decoded bytes
};

struct Ticket {
    std::int64_t id = 0;
    std::string email;
    std::string subject;
    std::string message;
    std::time_t created = 0;
    std::vector<TicketAttachment> attachments;
};

// Everything the service keeps, in one SQLite file. Thread-safe: one connection
// behind one lock. Every statement binds its values.
class Storage {
public:
    explicit Storage(const std::string& path);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Creates the account, or gives an existing one (same e-mail, any case) the new password.
    Account putAccount(const std::string& email, const std::string& password, int iterations,
                       std::time_t now);
    // The account when the password is right.
    std::optional<Account> checkPassword(const std::string& email, const std::string& password);
    std::optional<Account> account(std::int64_t id);
    std::optional<Account> accountByFacebookId(const std::string& facebookId);
    std::vector<Account> accounts();

    void addSession(const std::string& tokenHash, const Grant& grant);
    std::optional<Grant> session(const std::string& tokenHash);
    void addFacebookToken(const std::string& tokenHash, const Grant& grant);
    std::optional<Grant> facebookToken(const std::string& tokenHash);

    // Stores the upload and sets its id.
    void addUpload(Upload& upload);
    std::optional<Upload> upload(const std::string& publicId);
    std::vector<Upload> uploads();  // newest first, with documents and logs
    bool finishUpload(const std::string& publicId);

    // Stores the ticket with its attachments and sets its id.
    void addTicket(Ticket& ticket);
    std::optional<Ticket> ticket(std::int64_t id);
    std::vector<Ticket> tickets();  // newest first

private:
    class Statement;
    std::vector<TicketAttachment> attachmentsOf(std::int64_t ticketId);

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};
