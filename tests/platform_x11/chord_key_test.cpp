// The choice of the key that makes Control + a symbol resolve as that symbol,
// on small keymaps written for the case and on layouts from xkb-data.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ChordKey.h"
#include "XkbHandles.h"

namespace li = platform::linux_input;
using li::ChordKey;
using Kind = li::ChordKey::Kind;

namespace {

using Keymap = std::unique_ptr<xkb_keymap, li::KeymapUnref>;

xkb_context* context() {
  static std::unique_ptr<xkb_context, li::ContextUnref> shared(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  return shared.get();
}

Keymap fromNames(const char* layout, const char* variant = "") {
  xkb_rule_names names{};
  names.layout = layout;
  names.variant = variant;
  return Keymap(xkb_keymap_new_from_names(context(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// A keymap of key codes 8 to maximum, of which only those symbols names are bound.
Keymap fromText(int maximum, const std::string& symbols) {
  std::string text =
      "xkb_keymap { xkb_keycodes { minimum = 8; maximum = " + std::to_string(maximum) +
      "; <K8> = 8; <K9> = 9; <K10> = 10; <K11> = 11; };"
      " xkb_types { include \"complete\" };"
      " xkb_compat { include \"complete\" };"
      " xkb_symbols { " +
      symbols + " }; };";
  return Keymap(xkb_keymap_new_from_string(context(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS));
}

li::ChordKeyRequest controlV(xkb_keymap* keymap, xkb_layout_index_t active,
                             std::optional<xkb_keycode_t> preferred = std::nullopt) {
  li::ChordKeyRequest request;
  request.keysym = XKB_KEY_v;
  request.modifiers = li::modifierMask(keymap, {XKB_MOD_NAME_CTRL});
  request.activeLayout = active;
  request.preferredKeycode = preferred;
  return request;
}

}  // namespace

TEST(ChordKey, ActiveLayoutThenFirstLayoutWithTheSymbolThenASpareKeycode) {
  struct Case {
    const char* name;
    Keymap keymap;
    xkb_layout_index_t active;
    std::optional<xkb_keycode_t> preferred;
    ChordKey expected;
  };
  Case cases[] = {
      // 55 and 60 are the evdev "v" and "." keys.
      {"us", fromNames("us"), 0, std::nullopt, {Kind::activeLayout, 55, 0}},
      {"dvorak", fromNames("us", "dvorak"), 0, 55, {Kind::activeLayout, 60, 0}},
      {"ru,us ru active", fromNames("ru,us"), 0, std::nullopt, {Kind::otherLayout, 55, 1}},
      {"us,ru ru active", fromNames("us,ru"), 1, std::nullopt, {Kind::otherLayout, 55, 0}},
      {"ru,us(dvorak)", fromNames("ru,us", ",dvorak"), 0, 55, {Kind::otherLayout, 60, 1}},
      {"ru,gr,us: the first layout with v",
       fromNames("ru,gr,us,us", ",,dvorak,"),
       0,
       std::nullopt,
       {Kind::otherLayout, 60, 2}},
      // A second key with the symbol: the preferred one wins, else the lowest.
      {"two keys",
       fromText(11, "key <K9> {[v]}; key <K10> {[v]};"),
       0,
       10,
       {Kind::activeLayout, 10, 0}},
      {"two keys, preferred key elsewhere",
       fromText(11, "key <K9> {[v]}; key <K10> {[v]};"),
       0,
       8,
       {Kind::activeLayout, 9, 0}},
      // Control selects the second level of this key: its base "v" does not count.
      {"control level",
       fromText(11,
                "key <K8> {type=\"PC_CONTROL_LEVEL2\", [v, x]}; key <K9> {[a]};"
                " key <K10> {[b]};"),
       0,
       std::nullopt,
       {Kind::spareKeycode, 11, 0}},
      {"ru alone: the highest empty key code", fromNames("ru"), 0, 55, {Kind::spareKeycode, 0, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.keymap);
    auto chosen =
        li::chooseChordKey(c.keymap.get(), controlV(c.keymap.get(), c.active, c.preferred));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->kind, c.expected.kind);
    EXPECT_EQ(chosen->layout, c.expected.layout);
    if (c.expected.kind == Kind::spareKeycode && c.expected.keycode == 0) {
      // Whichever it is, it is empty and within the X key code range.
      EXPECT_EQ(xkb_keymap_num_layouts_for_key(c.keymap.get(), chosen->keycode), 0u);
      EXPECT_LE(chosen->keycode, 255u);
      continue;
    }
    EXPECT_EQ(chosen->keycode, c.expected.keycode);
    if (c.expected.kind != Kind::spareKeycode) {
      EXPECT_EQ(li::resolvedKeysym(c.keymap.get(), chosen->keycode, chosen->layout,
                                   controlV(c.keymap.get(), 0).modifiers),
                XKB_KEY_v);
    }
  }
}

TEST(ChordKey, WithoutTheSymbolOrASpareKeycodeThereIsNoKey) {
  Keymap full = fromText(11, "key <K8> {[a]}; key <K9> {[b]}; key <K10> {[c]}; key <K11> {[d]};");
  ASSERT_TRUE(full);
  auto chosen = li::chooseChordKey(full.get(), controlV(full.get(), 0));
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().find("\"v\""), std::string::npos) << chosen.error();

  // Key codes above what the backend can press do not count as spare.
  Keymap wide = fromText(11, "key <K8> {[a]}; key <K9> {[b]};");
  ASSERT_TRUE(wide);
  auto request = controlV(wide.get(), 0);
  request.highestUsableKeycode = 9;
  EXPECT_FALSE(li::chooseChordKey(wide.get(), request));
  request.highestUsableKeycode = 10;
  EXPECT_EQ(li::chooseChordKey(wide.get(), request), (ChordKey{Kind::spareKeycode, 10, 0}));
}

// Control+Shift+"v" is typed on the letter's own key, where Shift makes it
// "V"; a key whose Shift level is another symbol does not count.
TEST(ChordKey, WithShiftTheLettersKeyGivesItsCapital) {
  struct Case {
    const char* name;
    Keymap keymap;
    xkb_layout_index_t active;
    ChordKey expected;
  };
  Case cases[] = {
      {"us", fromNames("us"), 0, {Kind::activeLayout, 55, 0}},
      {"dvorak", fromNames("us", "dvorak"), 0, {Kind::activeLayout, 60, 0}},
      {"ru,us ru active", fromNames("ru,us"), 0, {Kind::otherLayout, 55, 1}},
      {"v with another symbol on its Shift level",
       fromText(11, "key <K8> {[v, x]}; key <K9> {[a, A]};"),
       0,
       {Kind::spareKeycode, 11, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.keymap);
    li::ChordKeyRequest request = controlV(c.keymap.get(), c.active);
    request.modifiers = li::modifierMask(c.keymap.get(), {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_SHIFT});
    auto chosen = li::chooseChordKey(c.keymap.get(), request);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, c.expected);
  }
}
