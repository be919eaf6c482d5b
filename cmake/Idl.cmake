# widl_compile(<target-prefix> <idl> [PROXY] [NOTLB] [ENUM_HELP <table>] [DEPENDS <files>...]
#              [INCLUDES <dirs>...])
#   -> <prefix>.h, <prefix>_i.c and <prefix>.tlb in the current binary dir;
#   PROXY adds <prefix>_p.c (fully interpreted, stubless: MinGW has no SEH
#   for the exception frames of the inline stubs) and dlldata.c;
#   NOTLB for an IDL without a library block (widl then writes no .tlb);
#   ENUM_HELP names a table of enumerator help strings, which widl refuses in
#   the IDL: widl then writes <prefix>.widl.tlb and tools/tlb-enum-help.py
#   writes it with the help strings as <prefix>.tlb;
#   DEPENDS names imported IDL files whose changes must rebuild the outputs;
#   INCLUDES adds folders where imported IDL files are looked for.
set(WINE_IDL_DIR /usr/include/wine/wine/windows)
set(WINE_TLB_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
find_program(WIDL x86_64-w64-mingw32-widl REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TLB_ENUM_HELP ${CMAKE_SOURCE_DIR}/tools/tlb-enum-help.py)

function(widl_compile name idl)
  cmake_parse_arguments(W "PROXY;NOTLB" "ENUM_HELP" "DEPENDS;INCLUDES" ${ARGN})
  if(W_ENUM_HELP AND W_NOTLB)
    message(FATAL_ERROR "widl_compile(${name}): ENUM_HELP needs a type library")
  endif()
  get_filename_component(idl_abs ${idl} ABSOLUTE)
  get_filename_component(idl_base ${idl} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  # -H, not -o: with several outputs widl ignores -o for the header.
  set(outputs ${out}/${name}.h ${out}/${name}_i.c)
  set(args -m64 --win64 -I${WINE_IDL_DIR} -I${CMAKE_CURRENT_SOURCE_DIR} -L${WINE_TLB_DIR}
      -h -H ${out}/${name}.h -u -U ${out}/${name}_i.c)
  foreach(dir ${W_INCLUDES})
    list(APPEND args -I${dir})
  endforeach()
  if(NOT W_NOTLB)
    set(tlb ${out}/${name}.tlb)
    set(widl_tlb ${tlb})
    if(W_ENUM_HELP)
      set(widl_tlb ${out}/${name}.widl.tlb)
    endif()
    list(APPEND outputs ${widl_tlb})
    list(APPEND args -t -T ${widl_tlb})
  endif()
  set(dlldata_cmd)
  if(W_PROXY)
    list(APPEND outputs ${out}/${name}_p.c ${out}/dlldata.c)
    list(APPEND args -Oif -p -P ${out}/${name}_p.c)
    set(dlldata_cmd COMMAND ${WIDL} --dlldata-only --dlldata=${out}/dlldata.c ${idl_base})
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${WIDL} ${args} ${idl_abs}
    ${dlldata_cmd}
    DEPENDS ${idl_abs} ${W_DEPENDS}
    WORKING_DIRECTORY ${out}
    COMMENT "widl ${idl}")
  if(W_ENUM_HELP)
    get_filename_component(help_abs ${W_ENUM_HELP} ABSOLUTE)
    add_custom_command(OUTPUT ${tlb}
      COMMAND ${Python3_EXECUTABLE} ${TLB_ENUM_HELP} ${help_abs} ${widl_tlb} ${tlb}
      DEPENDS ${widl_tlb} ${help_abs} ${TLB_ENUM_HELP}
      COMMENT "enumerator help strings into ${name}.tlb")
    list(APPEND outputs ${tlb})
    set(${name}_IDL_WIDL_TLB ${widl_tlb} PARENT_SCOPE)
  endif()
  set(${name}_IDL_OUTPUTS ${outputs} PARENT_SCOPE)
  set(${name}_IDL_DIR ${out} PARENT_SCOPE)
  if(NOT W_NOTLB)
    set(${name}_IDL_TLB ${tlb} PARENT_SCOPE)
  endif()
endfunction()
