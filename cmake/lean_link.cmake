# lve_lean_link(TARGET): link options that keep a long-running program's
# resident memory small, each used only where the toolchain and the C
# library take it (the check links and runs a program with it):
#   - libstdc++ and libgcc linked in: the shared libstdc++ maps ~1.4 MiB of
#     which the program uses a small part;
#   - libm linked in: the program needs two rounding-mode functions of it,
#     and the shared libm maps ~300 KiB for them;
#   - packed relative relocations (DT_RELR, glibc 2.36 and later): a
#     position-independent program's relocation table shrinks from ~500 KiB,
#     all of it read at start-up, to a few KiB;
#   - unused sections dropped;
#   - the code the daemon runs once start-up is over, listed in
#     cmake/hot-text.txt, placed together (lld's symbol ordering; see below).
# Not for sanitizer builds: their runtimes replace operator new and friends,
# which a linked-in libstdc++ would take back.

include(CheckCXXSourceRuns)

function(lve_link_option_works var)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
  set(CMAKE_REQUIRED_QUIET ON)
  # The table of pointers gives a position-independent program relative
  # relocations, so that a C library without DT_RELR refuses to run it.
  check_cxx_source_runs([[
    #include <cfenv>
    #include <string>
    const char* const names[] = {"a", "b"};
    int main() { std::string s(40, *names[1]); return std::fegetround() == FE_TONEAREST && s[39] == 'b' ? 0 : 1; }
  ]] ${var})
endfunction()

# Why the hot code is packed: after start-up the daemon hands back its
# program pages (base::ReleaseProgramPages), and a page of code used again is
# mapped back. Current kernels map code in whole 64 KiB blocks and read
# around it, whatever MADV_RANDOM says, so some 630 functions spread over the
# file kept ~40 blocks (2.4 MiB) resident where they fill ~7. The list is
# written by bench/hot_text.py from a profile of the daemon at work; a stale
# name in it is skipped, and a function missing from it only costs a block.
# lld 14 cannot give glibc the DT_RELR it accepts, so the link with lld does
# without packed relocations: the table is read at start-up and handed back
# with the rest.
set(LVE_HOT_TEXT ${CMAKE_CURRENT_LIST_DIR}/hot-text.txt)

function(lve_lean_link target)
  # libstdc++ calls these; pulled from the static libm up front, since
  # link options come before the libraries on the command line.
  set(libm -Wl,--undefined=fegetround,--undefined=fesetround,--push-state,-Bstatic,-lm,--pop-state)
  set(opts)
  set(via "")  # the checks' results are kept per linker
  if(EXISTS ${LVE_HOT_TEXT})
    lve_link_option_works(LVE_LINK_LLD -fuse-ld=lld -Wl,--symbol-ordering-file=${LVE_HOT_TEXT},--no-warn-symbol-ordering)
  endif()
  if(LVE_LINK_LLD AND EXISTS ${LVE_HOT_TEXT})  # the result is cached, the file may go
    list(APPEND opts -fuse-ld=lld -Wl,--symbol-ordering-file=${LVE_HOT_TEXT},--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${LVE_HOT_TEXT})
    set(via _LLD)
  endif()
  # An option the linker does not know fails the check instead of warning.
  set(check ${opts} -Wl,--fatal-warnings)
  lve_link_option_works(LVE_LINK_STATIC_RUNTIME${via} ${check} -static-libstdc++ -static-libgcc)
  lve_link_option_works(LVE_LINK_STATIC_LIBM${via} ${check} -Wl,--as-needed ${libm})
  lve_link_option_works(LVE_LINK_RELR${via} ${check} -Wl,-z,pack-relative-relocs)
  lve_link_option_works(LVE_LINK_GC_SECTIONS${via} ${check} -Wl,--gc-sections)
  if(LVE_LINK_STATIC_RUNTIME${via})
    list(APPEND opts -static-libstdc++ -static-libgcc)
  endif()
  if(LVE_LINK_STATIC_LIBM${via})
    # The compiler's own -lm comes later and --as-needed drops it.
    list(APPEND opts -Wl,--as-needed ${libm})
  endif()
  if(LVE_LINK_RELR${via})
    list(APPEND opts -Wl,-z,pack-relative-relocs)
  endif()
  if(LVE_LINK_GC_SECTIONS${via})
    list(APPEND opts -Wl,--gc-sections)
  endif()
  target_link_options(${target} PRIVATE ${opts})
  string(REPLACE ";" " " shown "${opts}")
  message(STATUS "${target}: lean link options: ${shown}")
endfunction()
