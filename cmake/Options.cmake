# Warnings and sanitizers as INTERFACE targets, linked by every target we build.
add_library(merrowin_warnings INTERFACE)
target_compile_options(merrowin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_COMPILE_WARNING_AS_ERROR)
  target_compile_options(merrowin_warnings INTERFACE -Werror)
endif()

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
target_link_libraries(merrowin_defaults INTERFACE merrowin_warnings merrowin_sanitizers)
