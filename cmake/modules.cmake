# boxwarden_module(name [USES module...] [LIBS target...] [UNITS n])
#
# Makes src/<name>/ the static library boxwarden_<name>, linked to the modules
# it uses and to the given library targets. Its sources are compiled with an
# include root of their own that holds only src/<name> and the folders of the
# modules it may use, directly or through another module: "store/store.h"
# compiles in sandboxes/ and is not found in config/.
#
# With BOXWARDEN_UNITY_BUILD (the default) a module's sources are compiled
# together as one translation unit, or as `n` of about equal size: the Asio,
# Beast and standard headers are parsed, and their templates instantiated and
# optimised, once per unit rather than once per file, which halves the time of
# a fresh build. The modules heavy in Asio take several units, so that both
# cores of a small machine have work until the end. Names at file scope (in
# anonymous namespaces too) must therefore be unique within a module.
option(BOXWARDEN_UNITY_BUILD "Compile each module under src/ as one translation unit" ON)

function(boxwarden_module name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "UNITS" "USES;LIBS")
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
        if(BOXWARDEN_UNITY_BUILD)
            set(batch 0)
            if(arg_UNITS)
                list(LENGTH sources count)
                math(EXPR batch "(${count} + ${arg_UNITS} - 1) / ${arg_UNITS}")
            endif()
            set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
            # Every source is then an included file, and GCC warns about an
            # included file whose types (a coroutine's frame) hold a type of
            # an anonymous namespace, as if it were a header shared by units.
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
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
