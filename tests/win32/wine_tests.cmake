# Windows build: every test runs under Wine, in a private prefix inside the
# build tree. The prefix is made once, by the fixture test below, before the
# first test that needs it.
set(TAVORIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Quiet Wine, and keep it from offering to install Mono and Gecko.
set(TAVORIN_WINE_ENV "WINEPREFIX=${TAVORIN_WINEPREFIX}" "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree,mshtml=")

add_test(NAME wine_prefix COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh ${TAVORIN_WINEPREFIX})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)

# Under Wine, starting a process costs a good fraction of a second, so each
# GoogleTest executable runs as one test (its own output names any failing
# case) instead of one process per case. Replaces GoogleTest's discovery for
# the test folders added after this file; EXTRA_ARGS and PROPERTIES are kept.
function(gtest_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXTRA_ARGS;PROPERTIES")
    add_test(NAME ${target} COMMAND ${target} ${arg_EXTRA_ARGS})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${TAVORIN_WINE_ENV}"
                         FIXTURES_REQUIRED wine_prefix)
    if(arg_PROPERTIES)
        set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
    endif()
endfunction()
