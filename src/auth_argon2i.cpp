/*
 * Computes Argon2i tags, checks passwords against stored ones, and turns a verifier's text into
 * the object that does so. parseArgon2i reads the cost numbers, salt and tag; Auth recomputes a
 * tag from those values and compares it with the stored one. The computation hashes the inputs
 * into H0, derives the first two blocks of each lane from it, fills the rest slice by slice, and
 * hashes the XOR of the lanes' last blocks into the tag. Threads share one block area and must
 * finish a slice before the next begins, because later slices read from other lanes.
 */
#include "auth_argon2i.h"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "hashes.h"

namespace tw {

// ---------------------------------------------------------------- Argon2i core

namespace {

constexpr uint32_t kSyncPoints = 4;  // slices per pass
constexpr size_t kBlockWords = 128;  // 64-bit words in a 1 KiB block
constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeArgon2i = 1;
constexpr uint32_t kMaxLanes = 0xFFFFFF;

struct alignas(64) Block {
  uint64_t v[kBlockWords];
};

void storeLE32(unsigned char* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(x >> (8 * i));
}

uint64_t loadLE64(const unsigned char* p) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = x << 8 | p[i];
  return x;
}

void storeLE64(unsigned char* p, uint64_t x) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(x >> (8 * i));
}

// The view points into buf, so buf must outlive it, and two numbers in use at once need two
// buffers.
std::string_view le32(std::array<unsigned char, 4>& buf, uint32_t x) {
  storeLE32(buf.data(), x);
  return {reinterpret_cast<const char*>(buf.data()), 4};
}

std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// BLAKE2b with an output of 1 to 64 bytes; its state is wiped when done.
class Blake2b {
 public:
  explicit Blake2b(size_t outLen) : outLen_(outLen) { crypto_generichash_init(&st_, nullptr, 0, outLen); }
  ~Blake2b() { sodium_memzero(&st_, sizeof st_); }
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  Blake2b& update(std::string_view p) {
    crypto_generichash_update(&st_, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    return *this;
  }
  Blake2b& updateLE32(uint32_t x) {
    unsigned char b[4];
    storeLE32(b, x);
    return update(bytes(b, 4));
  }
  void final(unsigned char* out) { crypto_generichash_final(&st_, out, outLen_); }

 private:
  crypto_generichash_state st_;
  size_t outLen_;
};

// H' of RFC 9106 section 3.3: BLAKE2b stretched to any output length.
void blake2bLong(unsigned char* out, uint32_t outLen, std::initializer_list<std::string_view> pieces) {
  unsigned char v[64];
  {
    Blake2b h(std::min<uint32_t>(outLen, 64));
    h.updateLE32(outLen);
    for (std::string_view p : pieces) h.update(p);
    h.final(v);
  }
  if (outLen <= 64) {
    std::memcpy(out, v, outLen);
    sodium_memzero(v, sizeof v);
    return;
  }
  // 32 bytes of each 64-byte hash in the chain, the whole of the last one.
  std::memcpy(out, v, 32);
  // v holds the latest full 64-byte hash. For outLen 1024 the loop runs 29 times and takes done
  // from 32 to 960, leaving 64 bytes for the final hash; for outLen 65 it does not run and the
  // final hash gives 33. The remainder is thus 33 to 64 bytes.
  uint32_t done = 32;
  while (outLen - done > 64) {
    Blake2b(64).update(bytes(v, 64)).final(v);
    std::memcpy(out + done, v, 32);
    done += 32;
  }
  Blake2b(outLen - done).update(bytes(v, 64)).final(out + done);
  sodium_memzero(v, sizeof v);
}

inline uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// The BLAKE2b mixing function with the multiplications of Argon2 (fBlaMka).
#define TW_GB(a, b, c, d)                                                                       \
  do {                                                                                          \
    a = a + b + 2 * static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b); \
    d = rotr64(d ^ a, 32);                                                                      \
    c = c + d + 2 * static_cast<uint64_t>(static_cast<uint32_t>(c)) * static_cast<uint32_t>(d); \
    b = rotr64(b ^ c, 24);                                                                      \
    a = a + b + 2 * static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b); \
    d = rotr64(d ^ a, 16);                                                                      \
    c = c + d + 2 * static_cast<uint64_t>(static_cast<uint32_t>(c)) * static_cast<uint32_t>(d); \
    b = rotr64(b ^ c, 63);                                                                      \
  } while (0)

// The permutation P over 16 words.
#define TW_P(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15) \
  do {                                                                             \
    TW_GB(v0, v4, v8, v12);                                                        \
    TW_GB(v1, v5, v9, v13);                                                        \
    TW_GB(v2, v6, v10, v14);                                                       \
    TW_GB(v3, v7, v11, v15);                                                       \
    TW_GB(v0, v5, v10, v15);                                                       \
    TW_GB(v1, v6, v11, v12);                                                       \
    TW_GB(v2, v7, v8, v13);                                                        \
    TW_GB(v3, v4, v9, v14);                                                        \
  } while (0)

// The compression function G: next = P(prev ^ ref) ^ prev ^ ref, XORed into
// next's old value from the second pass on (version 0x13).
void fillBlock(const Block& prev, const Block& ref, Block& next, bool withXor) {
  // r is permuted while keep holds what must be XORed back at the end. next is written only in the
  // last loop, so it may be the same block as prev or ref, which nextAddresses relies on.
  Block r, keep;
  for (size_t i = 0; i < kBlockWords; ++i) r.v[i] = prev.v[i] ^ ref.v[i];
  if (withXor) {
    for (size_t i = 0; i < kBlockWords; ++i) keep.v[i] = r.v[i] ^ next.v[i];
  } else {
    keep = r;
  }
  uint64_t* v = r.v;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t* w = v + 16 * i;
    TW_P(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
         w[15]);
  }
  // After the 8 rows of 16 words come the columns, each 2 words wide and taken from all 8 rows:
  // column 1 uses words 2, 3, 18, 19 and so on up to 114, 115. Without this round the rows would
  // never mix.
  for (size_t i = 0; i < 8; ++i) {
    uint64_t* w = v + 2 * i;
    TW_P(w[0], w[1], w[16], w[17], w[32], w[33], w[48], w[49], w[64], w[65], w[80], w[81], w[96], w[97],
         w[112], w[113]);
  }
  for (size_t i = 0; i < kBlockWords; ++i) next.v[i] = keep.v[i] ^ r.v[i];
}

#undef TW_P
#undef TW_GB

// The work area, mapped privately so it goes back to the system (and with it
// every password-derived block) as soon as the computation ends.
class BlockArea {
 public:
  explicit BlockArea(size_t blocks) : size_(blocks * sizeof(Block)) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping leaves mem_ null, which computeArgon2i checks through get() and the
    // destructor uses to skip munmap.
    if (p == MAP_FAILED) return;
    madvise(p, size_, MADV_HUGEPAGE);  // fewer page faults; a hint only
    mem_ = static_cast<Block*>(p);
  }
  ~BlockArea() {
    if (mem_) munmap(mem_, size_);
  }
  BlockArea(const BlockArea&) = delete;
  BlockArea& operator=(const BlockArea&) = delete;
  Block* get() const { return mem_; }

 private:
  size_t size_;
  Block* mem_ = nullptr;
};

// Shared by all segments of one computation. mem holds one row of laneLen blocks per lane, so
// column c of a lane is at lane * laneLen + c, and laneLen is 4 * segLen.
struct Instance {
  Block* mem;
  uint32_t lanes;
  uint32_t laneLen;
  uint32_t segLen;
  uint32_t passes;
  uint32_t blocks;
};

// Index of the reference block within its lane (RFC 9106 section 3.4.1.2).
uint32_t indexAlpha(const Instance& in, uint32_t pass, uint32_t slice, uint32_t index, uint32_t j1,
                    bool sameLane) {
  // area counts the blocks that may be referenced: in the first pass those already written, later
  // the three other slices plus, in the same lane, the part of this segment done so far. The block
  // just before the current one is left out, as fillBlock already gets it as prev. At pass 0,
  // slice 0, index 2 the area is 1, so only block 0 can be chosen.
  uint32_t area;
  if (pass == 0) {
    if (slice == 0)
      area = index - 1;
    else if (sameLane)
      area = slice * in.segLen + index - 1;
    else
      area = slice * in.segLen - (index == 0 ? 1 : 0);
  } else {
    if (sameLane)
      area = in.laneLen - in.segLen + index - 1;
    else
      area = in.laneLen - in.segLen - (index == 0 ? 1 : 0);
  }
  // Squaring j1 favours recent blocks. With area 16 and j1 = 2^31, x is 2^30 and the product term
  // 4, so rel is 16 - 1 - 4 = 11; j1 = 0 gives 15, the newest.
  uint64_t x = static_cast<uint64_t>(j1) * j1 >> 32;
  uint64_t rel = area - 1 - (static_cast<uint64_t>(area) * x >> 32);
  uint32_t start = 0;
  // From the second pass on the window opens just after the current slice, at the oldest blocks,
  // and wraps round the lane: with segLen 8 and slice 1 it starts at column 16. For the last slice
  // that point is column 0.
  if (pass != 0 && slice != kSyncPoints - 1) start = (slice + 1) * in.segLen;
  return static_cast<uint32_t>((start + rel) % in.laneLen);
}

// Makes the next 128 reference numbers by compressing the counter block twice. They depend on
// position and cost numbers only, not on the password, so the order of memory accesses does not
// reveal it. v[6] is raised before use, so the first set of a segment has counter 1.
void nextAddresses(Block& address, Block& input) {
  static const Block zero{};
  ++input.v[6];
  fillBlock(zero, input, address, false);
  fillBlock(zero, address, address, false);
}

void fillSegment(const Instance& in, uint32_t pass, uint32_t lane, uint32_t slice) {
  Block address{}, input{};
  input.v[0] = pass;
  input.v[1] = lane;
  input.v[2] = slice;
  input.v[3] = in.blocks;
  input.v[4] = in.passes;
  input.v[5] = kTypeArgon2i;
  uint32_t start = 0;
  if (pass == 0 && slice == 0) {
    start = 2;  // the first two blocks of each lane come from H0
    // The loop below asks for addresses only when i is a multiple of 128, and starting at 2 skips
    // i = 0, so the first set is made here.
    nextAddresses(address, input);
  }
  uint64_t laneBase = static_cast<uint64_t>(lane) * in.laneLen;
  uint32_t col = slice * in.segLen + start;
  for (uint32_t i = start; i < in.segLen; ++i, ++col) {
    if (i % kBlockWords == 0) nextAddresses(address, input);
    uint64_t rnd = address.v[i % kBlockWords];
    // In the first slice no other lane has a finished slice to read from, so the reference stays
    // in its own lane.
    uint32_t refLane = (pass == 0 && slice == 0) ? lane : static_cast<uint32_t>((rnd >> 32) % in.lanes);
    uint32_t refIndex = indexAlpha(in, pass, slice, i, static_cast<uint32_t>(rnd), refLane == lane);
    // Column 0 is reached only after the first pass, when the lane's last block holds the previous
    // pass's result.
    uint32_t prevCol = col == 0 ? in.laneLen - 1 : col - 1;
    fillBlock(in.mem[laneBase + prevCol], in.mem[static_cast<uint64_t>(refLane) * in.laneLen + refIndex],
              in.mem[laneBase + col], pass != 0);
  }
  sodium_memzero(&address, sizeof address);
}

// Lanes of one slice are independent: they run on up to one thread per core
// and meet at the slice's end.
void fillSlice(const Instance& in, uint32_t pass, uint32_t slice, uint32_t workers) {
  // A worker takes every workers-th lane: with 5 lanes and 2 workers, worker 0 fills lanes 0, 2
  // and 4, and worker 1 fills 1 and 3. No lane goes to two workers, so no block is written twice
  // in a slice.
  auto run = [&in, pass, slice, workers](uint32_t first) {
    for (uint32_t lane = first; lane < in.lanes; lane += workers) fillSegment(in, pass, lane, slice);
  };
  std::vector<std::thread> threads;
  uint32_t started = 1;
  for (; started < workers; ++started) {
    try {
      threads.emplace_back(run, started);
    } catch (const std::exception&) {
      break;
    }
  }
  // Lanes whose thread could not start are done here.
  for (uint32_t w = 0; w < workers; ++w)
    if (w == 0 || w >= started) run(w);
  // The join is the barrier between slices, and it also keeps in, captured by reference, alive
  // while the threads use it.
  for (auto& t : threads) t.join();
}

uint32_t workersFor(uint32_t lanes, uint32_t blocks) {
  // Below a few hundred KiB starting threads costs more than it saves.
  if (lanes < 2 || blocks < 512) return 1;
  uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(lanes, cores);
}

bool fits32(std::string_view s) { return s.size() <= std::numeric_limits<uint32_t>::max(); }

void loadBlock(Block& b, const unsigned char* p) {
  for (size_t i = 0; i < kBlockWords; ++i) b.v[i] = loadLE64(p + 8 * i);
}

// As the reference implementation: at least 8 blocks per lane, then a whole
// number of segments. lanes is not 0.
uint64_t blockCount(uint32_t memory, uint32_t lanes) {
  // Memory 100 with 3 lanes gives segLen 100 / 12 = 8 and 8 * 4 * 3 = 96 blocks; memory 10 is
  // first raised to 24, which gives segLen 2. A segment thus has at least 2 blocks, room for the
  // two taken from H0.
  uint64_t blocks = std::max<uint64_t>(memory, 2ull * kSyncPoints * lanes);
  uint64_t segLen = blocks / (static_cast<uint64_t>(lanes) * kSyncPoints);
  return segLen * kSyncPoints * lanes;
}

std::optional<std::string> computeArgon2i(std::string_view password, const Argon2iParams& prm) {
  // These checks must come before blockCount, which divides by lanes.
  if (prm.passes == 0 || prm.lanes == 0 || prm.lanes > kMaxLanes || prm.tagLen == 0) return std::nullopt;
  if (!fits32(password) || !fits32(prm.salt) || !fits32(prm.secret) || !fits32(prm.ad)) return std::nullopt;

  uint64_t blocks = blockCount(prm.memory, prm.lanes);
  uint32_t segLen = static_cast<uint32_t>(blocks / (static_cast<uint64_t>(prm.lanes) * kSyncPoints));
  if (blocks > std::numeric_limits<uint32_t>::max()) return std::nullopt;  // only with p beyond 2^24/4

  BlockArea area(blocks);
  if (!area.get()) return std::nullopt;
  Instance in{area.get(), prm.lanes, segLen * kSyncPoints, segLen, prm.passes, static_cast<uint32_t>(blocks)};

  // H0 hashes m as given, not the rounded block count.
  unsigned char h0[64];
  {
    Blake2b h(64);
    h.updateLE32(prm.lanes).updateLE32(prm.tagLen).updateLE32(prm.memory);
    h.updateLE32(prm.passes).updateLE32(kVersion).updateLE32(kTypeArgon2i);
    // Each input follows its own length, so moving a byte from the end of the password to the
    // start of the salt changes H0; an empty input still adds its zero length.
    for (std::string_view item : {password, prm.salt, prm.secret, prm.ad})
      h.updateLE32(static_cast<uint32_t>(item.size())).update(item);
    h.final(h0);
  }

  unsigned char blockBytes[sizeof(Block)];
  for (uint32_t lane = 0; lane < prm.lanes; ++lane) {
    for (uint32_t col = 0; col < 2; ++col) {
      std::array<unsigned char, 4> c, l;
      blake2bLong(blockBytes, sizeof blockBytes, {bytes(h0, 64), le32(c, col), le32(l, lane)});
      loadBlock(in.mem[static_cast<uint64_t>(lane) * in.laneLen + col], blockBytes);
    }
  }
  sodium_memzero(h0, sizeof h0);

  uint32_t workers = workersFor(prm.lanes, in.blocks);
  for (uint32_t pass = 0; pass < prm.passes; ++pass)
    for (uint32_t slice = 0; slice < kSyncPoints; ++slice) fillSlice(in, pass, slice, workers);

  Block last = in.mem[in.laneLen - 1];
  for (uint32_t lane = 1; lane < prm.lanes; ++lane) {
    const Block& b2 = in.mem[static_cast<uint64_t>(lane) * in.laneLen + in.laneLen - 1];
    for (size_t i = 0; i < kBlockWords; ++i) last.v[i] ^= b2.v[i];
  }
  for (size_t i = 0; i < kBlockWords; ++i) storeLE64(blockBytes + 8 * i, last.v[i]);
  std::string tag(prm.tagLen, '\0');
  blake2bLong(reinterpret_cast<unsigned char*>(tag.data()), prm.tagLen,
              {bytes(blockBytes, sizeof blockBytes)});
  sodium_memzero(blockBytes, sizeof blockBytes);
  sodium_memzero(&last, sizeof last);
  return tag;
}

}  // namespace

std::optional<std::string> argon2i(std::string_view password, const Argon2iParams& params) {
  try {
    return computeArgon2i(password, params);
  } catch (const std::exception&) {  // a tag too large for memory
    return std::nullopt;
  }
}

// pw is the password offered, while the member password is the stored tag. The sizes must match
// before sodium_memcmp, which reads password.size() bytes from both and takes the same time
// wherever they differ. Parameters that argon2i refuses make the answer false.
bool Argon2iAuthData::Auth(std::string_view pw) const {
  if (version != 19 || password.empty()) return false;
  Argon2iParams prm;
  prm.salt = salt;
  prm.memory = memory;
  prm.passes = time;
  prm.lanes = threads;
  prm.tagLen = static_cast<uint32_t>(std::min<size_t>(password.size(), std::numeric_limits<uint32_t>::max()));
  std::optional<std::string> tag = argon2i(pw, prm);
  if (!tag || tag->size() != password.size()) return false;
  return sodium_memcmp(tag->data(), password.data(), password.size()) == 0;
}

// Uses the rounded count that computeArgon2i maps, not memory itself: memory 4 with 2 threads
// gives 16 blocks, 16384 bytes.
uint64_t Argon2iAuthData::workingMemory() const {
  if (threads == 0) return 0;  // never computed
  return blockCount(memory, threads) * sizeof(Block);
}

// ---------------------------------------------------------------- verifier text

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the verifier's pattern "v=%d$m=%d,t=%d,p=%d$%s" the way scanf does:
// white space is skipped before each item, literals must match exactly.
class PatternReader {
 public:
  explicit PatternReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  template <class T>
  bool number(T& out, bool allowSign) {
    skipSpace();
    bool negative = false;
    if (allowSign && pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) negative = s_[pos_++] == '-';
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return false;
    // from_chars takes "-" but not "+": hand it the digits and apply the sign.
    std::string tok;
    if (negative) tok += '-';
    tok.append(s_.substr(digits, pos_ - digits));
    // A value too large for T is an error here, so p=256 fails for a uint8_t.
    auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    return ec == std::errc() && end == tok.data() + tok.size();
  }

  // The rest up to the first white space; at least one character.
  bool word(std::string_view& out) {
    skipSpace();
    size_t start = pos_;
    while (pos_ < s_.size() && !isSpace(s_[pos_])) ++pos_;
    out = s_.substr(start, pos_ - start);
    return !out.empty();
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  std::string_view s_;
  size_t pos_ = 0;
};
}  // namespace

AutherResult<Argon2iAuthData> parseArgon2i(std::string_view params) {
  int64_t v = 0;
  uint32_t m = 0, t = 0;
  uint8_t p = 0;
  std::string_view rest;
  PatternReader r(params);
  // The readers share one cursor, so && keeps them in pattern order and stops at the first
  // mismatch. A zero t or p still parses; Auth then answers false, since computeArgon2i refuses
  // it.
  bool matched = r.literal("v=") && r.number(v, true) && r.literal("$m=") && r.number(m, false) &&
                 r.literal(",t=") && r.number(t, false) && r.literal(",p=") && r.number(p, false) &&
                 r.literal("$") && r.word(rest);
  if (!matched) return paramsFormatError("argon2i", params);
  if (v != 19) return plainAutherError("unsupported argon2i version");

  size_t dollar = rest.find('$');
  // When rest has no '$', dollar is npos and the whole of it is taken as the salt, so a bad salt
  // is reported before a missing tag.
  auto salt = base64DecodeUnpadded(rest.substr(0, dollar));
  if (!salt) return plainAutherError("invalid salt format");
  if (dollar == std::string_view::npos) return plainAutherError("invalid password format");  // no tag at all
  std::string_view tagText = rest.substr(dollar + 1);
  tagText = tagText.substr(0, tagText.find('$'));  // parts after the tag are ignored
  auto tag = base64DecodeUnpadded(tagText);
  if (!tag) return plainAutherError("invalid password format");

  auto a = std::make_shared<Argon2iAuthData>();
  a->salt = std::move(*salt);
  a->password = std::move(*tag);
  a->memory = m;
  a->time = t;
  a->version = static_cast<int>(v);
  a->threads = p;
  return std::shared_ptr<const Argon2iAuthData>(std::move(a));
}

}  // namespace tw
