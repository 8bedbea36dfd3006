# What an installation adds beside the programs and components (each
# component installs itself): manual pages, shell completion, the package.

# Manual pages, written in scdoc.
find_program(SCDOC scdoc)
if(SCDOC)
    set(man_pages)
    foreach(page vorlane.1 vorlane-img.1 vorlanecard.1)
        set(out ${PROJECT_BINARY_DIR}/man/${page})
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC}
                    ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd ${out}
            DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd
            COMMENT "Manual page ${page}" VERBATIM)
        list(APPEND man_pages ${out})
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${man_pages})
    install(FILES ${man_pages} DESTINATION share/man/man1)
else()
    message(WARNING "scdoc not found: the manual pages are not built (scripts/deps.sh installs it)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/vorlane
              ${PROJECT_SOURCE_DIR}/packaging/completion/vorlane-img
    DESTINATION share/bash-completion/completions)

# The Debian package: cmake --build build --target package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlanecard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VorlaneCard maintainers <vorlanecard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SD card firmware writer (window program and command line)")
set(CPACK_PACKAGE_DESCRIPTION
    "Writes device firmware images onto SD cards, many in parallel, as product
cards or startup cards, and restores cards to plain exFAT storage cards.
Contains the window program vorlanecard, the command line vorlane and the
image packer vorlane-img.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${VORLANE_MODULE_DIR})
# Programs the tool runs (partitioning and formatting) and the icon's loader.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fdisk, exfatprogs, dosfstools, util-linux, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
