"""The layer checker on small trees of its own: each case breaks one rule and expects that one report."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# A tree that keeps every rule: the files' includes and the libraries' links, both one way.
CLEAN_FILES = {
    "model/policy.h": "",
    "api/handler.h": '#include "extension/model/policy.h"\n',
    "platform/files.h": "",
    "card_reader/pcsc/call_service.h": '#include "extension/api/handler.h"\n',
    "card_reader/tlv/tlv.h": "",
    "card_reader/card_type/oms.h": '#include "extension/card_reader/pcsc/call_service.h"\n'
                                   '#include "extension/card_reader/tlv/tlv.h"\n',
    "card_reader/handler.h": '#include "extension/card_reader/card_type/oms.h"\n'
                             '#include "extension/model/policy.h"\n',
}
CLEAN_CMAKE = {
    "CMakeLists.txt": "extension_library(extension_model model/policy.cpp)\n"
                      "extension_library(extension_api  # the interface\n"
                      "                  api/clock.cpp\n"
                      "                  api/handler.cpp)\n"
                      "target_link_libraries(extension_api PUBLIC extension_model PRIVATE Threads::Threads)\n"
                      "extension_library(extension_platform platform/files.cpp platform/files_posix.cpp)\n"
                      "add_subdirectory(card_reader)\n",
    "card_reader/CMakeLists.txt": "extension_library(extension_card_reader handler.cpp)\n"
                                  "target_link_libraries(extension_card_reader PUBLIC extension_api\n"
                                  "                      extension_model)\n",
}

CASES = [
    ("clean", {}, set(), []),
    ("include_goes_up", {"model/record.h": '#include "extension/api/handler.h"\n'}, set(),
     ["model/record.h: model (layer 0) includes api (layer 1)"]),
    ("include_of_a_package_with_no_layer", {"api/clock.h": '#include "extension/nowhere/x.h"\n'}, set(),
     ["api/clock.h: includes 'nowhere', which has no layer"]),
    ("package_with_no_layer", {"nowhere/x.h": ""}, set(), ["nowhere/x.h: package 'nowhere' has no layer"]),
    ("sub_package_with_no_layer", {"card_reader/extra/x.h": ""}, set(),
     ["card_reader/extra/x.h: package 'card_reader/extra' has no layer"]),
    ("include_of_a_sub_package_with_no_layer",
     {"card_reader/receiver.h": '#include "extension/card_reader/extra/x.h"\n'}, set(),
     ["card_reader/receiver.h: includes 'card_reader/extra', which has no layer"]),
    ("sub_package_includes_a_peer",
     {"card_reader/tlv/tlv.h": '#include "extension/card_reader/pcsc/call_service.h"\n'}, set(),
     ["card_reader/tlv/tlv.h: card_reader/tlv (sub-layer 0) includes card_reader/pcsc (sub-layer 0)"]),
    ("sub_package_includes_one_above",
     {"card_reader/pcsc/calls.h": '#include "extension/card_reader/card_type/oms.h"\n'}, set(),
     ["card_reader/pcsc/calls.h: card_reader/pcsc (sub-layer 0) includes card_reader/card_type (sub-layer 1)"]),
    ("sub_package_includes_its_package",
     {"card_reader/card_type/kind.h": '#include "extension/card_reader/handler.h"\n'}, set(),
     ["card_reader/card_type/kind.h: card_reader/card_type (sub-layer 1) includes card_reader (sub-layer 2)"]),
    ("sub_package_includes_a_package_above",
     {"card_reader/tlv/tlv.h": '#include "extension/mix/handler.h"\n', "mix/handler.h": ""}, set(),
     ["card_reader/tlv/tlv.h: card_reader (layer 4) includes mix (layer 5)"]),
    ("link_goes_up",
     {"CMakeLists.txt": CLEAN_CMAKE["CMakeLists.txt"] + "target_link_libraries(extension_model PUBLIC extension_api)\n"},
     set(), ["CMakeLists.txt: extension_model (model, layer 0) links extension_api (api, layer 1)"]),
    ("library_whose_sources_name_no_package",
     {"CMakeLists.txt": CLEAN_CMAKE["CMakeLists.txt"] + "extension_library(extension_misc misc.cpp)\n"},
     set(), ["CMakeLists.txt: library extension_misc has no package"]),
    ("link_no_include_needs",
     {"card_reader/CMakeLists.txt": CLEAN_CMAKE["card_reader/CMakeLists.txt"]
      + "target_link_libraries(extension_card_reader PRIVATE extension_platform)\n"}, set(),
     ["card_reader/CMakeLists.txt: extension_card_reader (card_reader) links extension_platform, "
      "but no file of card_reader includes platform"]),
    ("link_no_include_needs_kept",
     {"card_reader/CMakeLists.txt": CLEAN_CMAKE["card_reader/CMakeLists.txt"]
      + "target_link_libraries(extension_card_reader PRIVATE extension_platform)\n"},
     {("extension_card_reader", "extension_platform")}, []),
    ("kept_link_that_is_gone", {}, {("extension_card_reader", "extension_platform")},
     ["check_layers.py: extension_card_reader links extension_platform no more or needs it now: "
      "drop it from UNNEEDED_LINKS_KEPT"]),
]


def write_tree(root, files):
    for name, text in files.items():
        path = root / "extension" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("changes, kept, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_checker_reports_exactly_the_broken_rule(tmp_path, monkeypatch, changes, kept, expected):
    write_tree(tmp_path, {**CLEAN_FILES, **CLEAN_CMAKE, **changes})
    monkeypatch.setattr(check_layers, "UNNEEDED_LINKS_KEPT", kept)
    root = str(tmp_path / "extension") + os.sep
    found = [line.replace(root, "") for line in check_layers.violations(str(tmp_path))]
    assert found == expected
