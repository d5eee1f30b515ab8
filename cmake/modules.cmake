# boxwarden_module(name [USES module...] [LIBS target...])
#
# Makes src/<name>/ the static library boxwarden_<name>, linked to the modules
# it uses and to the given library targets. Its sources are compiled with an
# include root of their own that holds only src/<name> and the folders of the
# modules it may use, directly or through another module: "store/store.h"
# compiles in sandboxes/ and is not found in config/.
function(boxwarden_module name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBS")
    set(closure ${name})
    foreach(used ${arg_USES})
        get_property(used_closure GLOBAL PROPERTY boxwarden_closure_${used})
        if(NOT used_closure)
            message(FATAL_ERROR "module ${name} uses ${used}, which is not declared before it")
        endif()
        list(APPEND closure ${used_closure})
    endforeach()
    list(REMOVE_DUPLICATES closure)
    set_property(GLOBAL PROPERTY boxwarden_closure_${name} ${closure})

    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
    set(target boxwarden_${name})
    list(TRANSFORM arg_USES PREPEND boxwarden_ OUTPUT_VARIABLE used_targets)
    if(sources)
        add_library(${target} STATIC ${sources})
        target_link_libraries(${target} PUBLIC ${used_targets} ${arg_LIBS})
        boxwarden_walls(${target} ${name})
    else()
        # A room declared before its first file: it links what it will use.
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${used_targets} ${arg_LIBS})
    endif()
endfunction()

# Gives `target` the include root of module `name`: a folder of links to the
# source folders that module may see.
function(boxwarden_walls target name)
    get_property(closure GLOBAL PROPERTY boxwarden_closure_${name})
    set(root ${CMAKE_BINARY_DIR}/walls/${name})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    foreach(module ${closure})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${module} ${root}/${module} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PRIVATE ${root})
endfunction()
