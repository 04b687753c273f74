// The catalogue database behind CContentsManager.
#pragma once

#include "contexa/CContentsData.h"

#include <memory>
#include <string>
#include <vector>

struct sqlite3;

class CCatalogue {
public:
    // Opens or creates the database; nullptr with *error set when it cannot be used.
    static std::unique_ptr<CCatalogue> Open(const std::string& posixPath, std::string* error);
    ~CCatalogue();

    // Inserts all contents in one transaction; their ids are set. False (nothing added) on failure.
    // When `limit` would be passed, nothing is added.
    bool Add(std::vector<CContentsData*>& contents, long long limit, std::string* error);
    bool Remove(long long id, bool* found, std::string* error);
    bool Count(long long* count, std::string* error);
    bool List(std::vector<std::unique_ptr<CContentsData>>* out, long long id, std::string* error);

    static constexpr int kSchemaVersion = 1;

private:
    explicit CCatalogue(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
};
