# The server's dependencies when cross-building for Windows, as the same targets that
# find_package gives on Linux: SQLite::SQLite3, Boost::headers, GTest::gtest(_main).

# windows.h without the rarely used APIs, and without its min and max macros, which break
# std::min and std::max.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# SQLite from the amalgamation that scripts/build-windows makes from Debian's source, with
# the options of Debian's build that change what a statement does or returns:
#   THREADSAFE=1              connections used from several threads (serialized mode).
#   SECURE_DELETE             freed pages are zeroed, so the file's bytes match Linux's.
#   MAX_VARIABLE_NUMBER       250000 parameters per statement, not 32766.
#   MAX_SCHEMA_RETRY=25       how often a statement is re-prepared after a schema change
#                             before it fails with SQLITE_SCHEMA.
#   LIKE_DOESNT_MATCH_BLOBS   LIKE never matches a blob.
#   USE_URI=1                 file names may be URIs on every open.
# Left out: the FTS, R-tree, session, dbstat, stmt and soundex extensions, column metadata,
# unlock notify, LIMIT on UPDATE/DELETE and loadable extensions (nothing here uses them), and
# OMIT_LOOKASIDE (memory only). Debian's source patches, such as the 32 KiB
# MAX_DEFAULT_PAGE_SIZE, are already in the amalgamation.
set(TELEMETRY_SQLITE_SOURCE "" CACHE PATH "Directory holding SQLite's sqlite3.c and sqlite3.h")
if(NOT EXISTS "${TELEMETRY_SQLITE_SOURCE}/sqlite3.c")
  message(FATAL_ERROR "TELEMETRY_SQLITE_SOURCE must name a directory holding sqlite3.c "
                      "(scripts/build-windows makes one)")
endif()
enable_language(C)
add_library(sqlite3 STATIC "${TELEMETRY_SQLITE_SOURCE}/sqlite3.c")
target_include_directories(sqlite3 SYSTEM PUBLIC "${TELEMETRY_SQLITE_SOURCE}")
target_compile_definitions(sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_SECURE_DELETE SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_USE_URI=1)
# SQLite's own code is not held to our warnings.
target_compile_options(sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS sqlite3)

# Only boost/ on the include path: all of /usr/include would put Linux's C library headers
# before mingw's.
set(TELEMETRY_BOOST_INCLUDE /usr/include CACHE PATH "Directory holding boost/")
if(NOT EXISTS "${TELEMETRY_BOOST_INCLUDE}/boost/version.hpp")
  message(FATAL_ERROR "no boost/version.hpp in ${TELEMETRY_BOOST_INCLUDE}")
endif()
set(boost_only "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${boost_only}")
file(CREATE_LINK "${TELEMETRY_BOOST_INCLUDE}/boost" "${boost_only}/boost" SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${boost_only}")

# GoogleTest built from Debian's source package, with the same compiler.
set(TELEMETRY_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${TELEMETRY_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
