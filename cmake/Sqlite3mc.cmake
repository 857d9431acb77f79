# SQLite3 Multiple Ciphers, compiled from the amalgamation that scripts/setup unpacks
# from the npm package better-sqlite3-multiple-ciphers (version pinned there).
set(KZ_SQLITE3MC_DIR "${KZ_DEPS_DIR}/better-sqlite3-multiple-ciphers/deps/sqlite3")
if(NOT EXISTS "${KZ_SQLITE3MC_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation not found in ${KZ_SQLITE3MC_DIR}; run scripts/setup first")
endif()

add_library(kz_sqlite3mc STATIC "${KZ_SQLITE3MC_DIR}/sqlite3.c")
target_include_directories(kz_sqlite3mc SYSTEM PUBLIC "${KZ_SQLITE3MC_DIR}")
target_compile_options(kz_sqlite3mc PRIVATE -w -O2)
target_compile_definitions(kz_sqlite3mc PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_STAT4
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_USE_URI=1
  SQLITE_TEMP_STORE=2
  SQLITE_USER_AUTHENTICATION=0)
target_link_libraries(kz_sqlite3mc PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
