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
#   - unused sections dropped.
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

function(lve_lean_link target)
  # libstdc++ calls these; pulled from the static libm up front, since
  # link options come before the libraries on the command line.
  set(libm -Wl,--undefined=fegetround,--undefined=fesetround,--push-state,-Bstatic,-lm,--pop-state)
  lve_link_option_works(LVE_LINK_STATIC_RUNTIME -static-libstdc++ -static-libgcc)
  lve_link_option_works(LVE_LINK_STATIC_LIBM -Wl,--as-needed ${libm})
  lve_link_option_works(LVE_LINK_RELR -Wl,-z,pack-relative-relocs)
  lve_link_option_works(LVE_LINK_GC_SECTIONS -Wl,--gc-sections)
  set(opts)
  if(LVE_LINK_STATIC_RUNTIME)
    list(APPEND opts -static-libstdc++ -static-libgcc)
  endif()
  if(LVE_LINK_STATIC_LIBM)
    # The compiler's own -lm comes later and --as-needed drops it.
    list(APPEND opts -Wl,--as-needed ${libm})
  endif()
  if(LVE_LINK_RELR)
    list(APPEND opts -Wl,-z,pack-relative-relocs)
  endif()
  if(LVE_LINK_GC_SECTIONS)
    list(APPEND opts -Wl,--gc-sections)
  endif()
  target_link_options(${target} PRIVATE ${opts})
  string(REPLACE ";" " " shown "${opts}")
  message(STATUS "${target}: lean link options: ${shown}")
endfunction()
