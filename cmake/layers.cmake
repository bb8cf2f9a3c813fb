# tavorin_layer(NAME SOURCES file... [BELOW layer])
#
# Makes the static library tavorin_NAME from the folder NAME/. It links the
# layer named by BELOW (and so, in turn, every layer under that one) and
# compiles against ${CMAKE_BINARY_DIR}/layers/NAME, a tree of links to its own
# folder and the folders of the layers below. A header of a layer above is
# not in that tree: including one fails the build.
set(TAVORIN_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

function(tavorin_layer name)
    cmake_parse_arguments(LAYER "" "BELOW" "SOURCES" ${ARGN})
    set(folders ${name})
    if(LAYER_BELOW)
        get_property(below_folders GLOBAL PROPERTY TAVORIN_LAYER_FOLDERS_${LAYER_BELOW})
        list(APPEND folders ${below_folders})
    endif()
    set_property(GLOBAL PROPERTY TAVORIN_LAYER_FOLDERS_${name} ${folders})

    set(tree ${TAVORIN_LAYER_ROOT}/${name})
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    foreach(folder IN LISTS folders)
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${tree}/${folder} SYMBOLIC)
    endforeach()

    add_library(tavorin_${name} STATIC ${LAYER_SOURCES})
    target_include_directories(tavorin_${name} PUBLIC ${tree})
    target_link_libraries(tavorin_${name} PRIVATE tavorin_warnings)
    if(LAYER_BELOW)
        target_link_libraries(tavorin_${name} PUBLIC tavorin_${LAYER_BELOW})
    endif()
endfunction()
