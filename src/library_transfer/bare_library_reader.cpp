// A reader of library files on the bare SQLite C API and nothing of ours: opens the file
// read-only with the key pragmas and prints the number of items. Tests use it to show that an
// export opens anywhere the key is known.
//   bare_library_reader <file> <64 hexadecimal digits of the key>
#include <sqlite3.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_library_reader <file> <key hex>\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const std::string pragmas = std::string("PRAGMA cipher = 'sqlcipher'; PRAGMA legacy = 4; PRAGMA key = \"x'") +
                              argv[2] + "'\";";
  if (sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "key: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_stmt* stmt = nullptr;
  int status = 1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM assets", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(stmt, 0)));
    status = 0;
  } else {
    std::fprintf(stderr, "read: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}
