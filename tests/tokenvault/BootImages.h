// The fixture every whole-boot test of TokenVault starts from: a small platform with a SKU and a default store.
#pragma once

#include "Images.h"
#include "pei/PeiBoot.h"

namespace hearth::test {

// SKU 2 replaces 0x1111 by 0x2222. The default store has 48 bytes, so the patch at 0x20 for SKU 2
// and store 1 falls inside it.
inline pcd::Description bootDescription() {
  pcd::Description d = description({token(1, pcd::Datum::Uint16, 0x1111), pointer(2, {'a', 'b'}, 8),
                                    variable(token(3, pcd::Datum::Uint32, 5), u"Var", 0)});
  addSpace(d, "S", kSpaceB);
  // Must run before the A token and the core tokens are added, or it would move them into S as
  // well.
  for (auto &t : d.tokens) t.space = "S";
  addSpace(d, "A", kSpaceA);
  d.tokens.push_back(inSpace("A", token(7, pcd::Datum::Uint8, 0x70, "A7")));
  d = withCore(d);
  d.skus = {2};
  pcd::PatchDescription patch;
  patch.token = "T1";
  patch.integer = 0x2222;
  d.skuRecords.push_back({2, 0, {patch}, {}});
  pcd::DefaultStoreDescription store;
  store.storeGuid = kVendor;
  store.storeSize = 48;
  store.contents = {0xA, 0xB};
  store.keys = {{0, 0}};
  store.blocks.push_back({{{2, 1}}, {{0x20, 0x5A}}, {}});
  d.defaultStore = store;
  return d;
}

// Stores Var as a little-endian 9 where token 3's default is 5, so a read shows which of the two
// was used.
inline PeiBootConfig bootConfig(const pcd::BuiltImage &image) {
  PeiBootConfig config;
  config.databaseImage = image.image;
  config.vpdRegion = image.vpd;
  config.variables.set(u"Var", kVendor, 7, {9, 0, 0, 0});
  return config;
}

}  // namespace hearth::test
