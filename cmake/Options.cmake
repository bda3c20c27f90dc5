# Warnings, hardening and sanitizers as INTERFACE targets, linked by every
# target we build (through merrowin_defaults). Warnings become errors in one
# place only: CMAKE_COMPILE_WARNING_AS_ERROR, which the presets and
# scripts/fuzz turn on (cmake --compile-no-warning-as-error turns it off).
# Every flag here is one both gcc and clang take: scripts/fuzz builds with clang.
include(CheckPIESupported)

add_library(merrowin_warnings INTERFACE)
target_compile_options(merrowin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# gcc 12 at -O3 reports overlapping copies inside libstdc++'s own string
# concatenation (GCC bug 105329), a false alarm that -Werror would turn into
# a failed Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(merrowin_warnings INTERFACE -Wno-restrict)
endif()

# Hardening for what ships: every executable is position independent, the
# stack is guarded, the relocations are read-only once loaded, and the
# library's containers check their bounds. Fortified libc calls need the
# optimiser, and the sanitizers do those checks better themselves.
# (-fstack-clash-protection is left out: its probes make every page of a
# connection thread's larger frames resident, which took an idle connection
# from 13.8 to 25.9 KiB, over the 20 KiB goal; bench/run, memory section.)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_library(merrowin_hardening INTERFACE)
target_compile_options(merrowin_hardening INTERFACE -fstack-protector-strong)
target_compile_definitions(merrowin_hardening INTERFACE _GLIBCXX_ASSERTIONS)
if(MERROWIN_SANITIZE STREQUAL "")
  # -U first: a distribution's own -D_FORTIFY_SOURCE in CXXFLAGS is replaced, not redefined.
  target_compile_options(merrowin_hardening INTERFACE
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()
target_link_options(merrowin_hardening INTERFACE LINKER:-z,relro,-z,now)

add_library(merrowin_sanitizers INTERFACE)
if(MERROWIN_SANITIZE STREQUAL "address")
  target_compile_options(merrowin_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(merrowin_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(MERROWIN_SANITIZE STREQUAL "thread")
  target_compile_options(merrowin_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(merrowin_sanitizers INTERFACE -fsanitize=thread)
elseif(NOT MERROWIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MERROWIN_SANITIZE must be empty, address or thread")
endif()

add_library(merrowin_defaults INTERFACE)
target_link_libraries(merrowin_defaults INTERFACE merrowin_warnings merrowin_hardening merrowin_sanitizers)
