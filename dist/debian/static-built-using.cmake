# SPDX-License-Identifier: Apache-2.0
# CPack's post-build script (CPACK_POST_BUILD_SCRIPTS): adds the field Static-Built-Using
# (deb-control(5), dpkg 1.21.3) to each package CPack built, which CPack cannot write. For a
# package NAME, CPACK_VORN_STATIC_NAME (CMakeLists.txt) lists where the code it carries comes
# from: a file, whose package dpkg names, or a package. Each of those packages' source
# package and version, as dpkg knows them now, goes into the field, so that the field says
# what this build took, not what a configure run once found. The package keeps the file name
# CPack gave it.
set(format [=[${source:Package} (= ${source:Version})]=])
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb -f ${deb} Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(sources "")
  foreach(origin IN LISTS CPACK_VORN_STATIC_${package})
    set(owner ${origin})
    if(IS_ABSOLUTE "${origin}")
      # "libboost1.74-dev:amd64, libboost1.74-dev:arm64: /usr/include/boost/version.hpp": a
      # file of a Multi-Arch: same package belongs to each architecture's, all of one version.
      execute_process(COMMAND dpkg-query -S ${origin} OUTPUT_VARIABLE owner
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX REPLACE "[,:]? .*$" "" owner "${owner}")
      string(REGEX REPLACE ":$" "" owner "${owner}")
    endif()
    execute_process(COMMAND dpkg-query -W -f=${format} ${owner}
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    if(NOT source MATCHES "^[a-z0-9][a-z0-9.+-]+ \\(= [^ ()]+\\)$")
      message(FATAL_ERROR "static-built-using: ${origin}: dpkg-query gave \"${source}\"")
    endif()
    list(APPEND sources "${source}")
  endforeach()
  if(NOT sources)
    continue()
  endif()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " field)

  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/static-built-using/${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  if(control MATCHES "\nStatic-Built-Using:")
    message(FATAL_ERROR "static-built-using: ${deb} has the field already")
  endif()
  string(REPLACE "\nDescription:" "\nStatic-Built-Using: ${field}\nDescription:" control
                 "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  # As root, whoever runs cpack: the files' owners in the package, as CPack writes them.
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${package}: Static-Built-Using: ${field}")
endforeach()
