# How the zor binary is linked. zor runs as a new process on every prompt and
# every tool use, and most of a short run was the dynamic loader: opening and
# mapping each shared library, resolving its symbols and writing the relocated
# pages (each write a copy-on-write fault).
#
# - SQLite comes from its archive when the system ships one (Debian's
#   libsqlite3-dev does): libsqlite3.so alone cost more than the rest of a
#   `zor --version`, in symbol lookups.
# - zor itself is a static position-independent executable where the
#   toolchain can make one: no loader, no libc.so to relocate, and the
#   address-space randomisation of a PIE kept. Its relative relocations are
#   packed (DT_RELR) when the linker and the C library support that.
# Where any of this is missing, or with -DZOR_STATIC=OFF, the same sources
# link the ordinary way (the C++ runtime still linked in).
#
# The linker warns about two calls of a static glibc: getpwuid, which zor asks
# only when HOME is unset and which reads /etc/passwd (and the system's NSS
# modules beyond it, of the glibc it was built with), and dlopen, which only
# SQLite's extension loading would call and zor never asks for.

include(CheckCXXSourceRuns)

option(ZOR_STATIC "Link zor as a static executable where the toolchain can" ON)

# ZOR_SQLITE: the SQLite library every target links.
if(ZOR_STATIC)
  find_library(ZOR_SQLITE3_ARCHIVE NAMES libsqlite3.a)
endif()
if(ZOR_STATIC AND ZOR_SQLITE3_ARCHIVE)
  add_library(zor_sqlite3 STATIC IMPORTED)
  get_target_property(sqlite_includes SQLite::SQLite3 INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(zor_sqlite3 PROPERTIES
    IMPORTED_LOCATION ${ZOR_SQLITE3_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${sqlite_includes}"
    INTERFACE_LINK_LIBRARIES "m;Threads::Threads;${CMAKE_DL_LIBS}")
  set(ZOR_SQLITE zor_sqlite3)
else()
  set(ZOR_SQLITE SQLite::SQLite3)
endif()

# A program that needs its relocations applied (a table of pointers, a
# virtual call) and a thread, run once per link form before it is used.
set(zor_probe_source [=[
#include <string>
#include <thread>
struct Base { virtual ~Base() = default; virtual int id() const { return 1; } };
struct Derived : Base { int id() const override { return 2; } };
static const char* const names[] = {"a", "b"};
int main() {
    Derived d;
    const Base& b = d;
    int seen = 0;
    std::thread t([&] { seen = b.id(); });
    t.join();
    return (seen == 2 && std::string(names[1]) == "b") ? 0 : 1;
}
]=])

function(zor_probe_link result)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
  set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_runs("${zor_probe_source}" ${result})
endfunction()

# zor_fast_start(<executable>): links it in the quickest form that works here.
function(zor_fast_start target)
  set(static_pie OFF)
  if(ZOR_STATIC AND ZOR_SQLITE3_ARCHIVE)
    zor_probe_link(ZOR_LINKS_STATIC_PIE -static-pie)
    set(static_pie ${ZOR_LINKS_STATIC_PIE})
  endif()
  if(static_pie)
    set(options -static-pie)
    zor_probe_link(ZOR_LINKS_STATIC_PIE_RELR ${options} LINKER:-z,pack-relative-relocs)
    set(relr ${ZOR_LINKS_STATIC_PIE_RELR})
  else()
    # The C++ runtime at least, so its loading is saved.
    set(options -static-libstdc++ -static-libgcc)
    zor_probe_link(ZOR_LINKS_RELR ${options} LINKER:-z,pack-relative-relocs)
    set(relr ${ZOR_LINKS_RELR})
  endif()
  if(relr)
    list(APPEND options LINKER:-z,pack-relative-relocs)
  endif()
  list(APPEND options LINKER:-O1 LINKER:--gc-sections)
  target_link_options(${target} PRIVATE ${options})
  message(STATUS "zor links with: ${options}")
endfunction()
