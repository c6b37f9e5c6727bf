# lumo_bundle_framework(<target> [ROOT_CERTIFICATES <file>])
#
# Places OrvaloSyncClient.framework in the main bundle of the program <target> after each link:
# <program's folder>/Resources/<program>/Frameworks/OrvaloSyncClient.framework, where the client
# looks for its root-certificate file, rootcert.pem. ROOT_CERTIFICATES names a PEM file of the
# program's own to use in its place; by default the framework's own file (the system's CA bundle
# as the library was installed with it). The program is linked again when that file changes, so
# the copy follows it.
#
# LUMO_FRAMEWORK_DIR names the framework folder; the package and the project set it.

function(lumo_bundle_framework target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ROOT_CERTIFICATES" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lumo_bundle_framework: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT LUMO_FRAMEWORK_DIR OR NOT EXISTS "${LUMO_FRAMEWORK_DIR}/rootcert.pem")
    message(FATAL_ERROR "lumo_bundle_framework: no OrvaloSyncClient.framework with a rootcert.pem "
                        "(LUMO_FRAMEWORK_DIR is \"${LUMO_FRAMEWORK_DIR}\")")
  endif()
  set(certificates "${LUMO_FRAMEWORK_DIR}/rootcert.pem")
  if(arg_ROOT_CERTIFICATES)
    get_filename_component(certificates "${arg_ROOT_CERTIFICATES}" ABSOLUTE)
  endif()
  set(bundled "$<TARGET_FILE_DIR:${target}>/Resources/$<TARGET_FILE_NAME:${target}>/Frameworks/OrvaloSyncClient.framework")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${LUMO_FRAMEWORK_DIR}" "${bundled}"
    COMMAND ${CMAKE_COMMAND} -E copy "${certificates}" "${bundled}/rootcert.pem"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${certificates}")
endfunction()
