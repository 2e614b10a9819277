// duk_engine.cpp: the Duktape side of the script engine: heaps, object wrappers,
// member dispatch, value marshalling and error reports.
//
// A C++ object is shown to scripts as a Proxy. Its target holds the object
// pointer under a hidden key (scripts can neither see nor make hidden keys;
// hidden-key lookups skip a Proxy's traps and reach the target) and a finalizer
// that drops the wrapper's count. One handler per class and heap implements the
// traps: get, set and has look members up in the class's dispatch map.
//
// Duktape reports errors by longjmp, which skips C++ destructors. So every place
// where Duktape may raise runs either inside a protected call whose C++ state is
// owned by the caller, or where only trivially destructible locals are live; and
// no C++ exception ever crosses a Duktape frame.
#include "script/duk_engine.h"

#include <duktape.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "script/dispatch.h"
#include "script/heap_arena.h"

namespace scr {

const char kRuntimeErrorSource[] = "JScript runtime error";
const char kCompilationErrorSource[] = "JScript compilation error";

namespace {

// Hidden keys.
constexpr char kPtrKey[] =
    "\xFF"
    "ptr";  // wrapper target: the CDispObject*
constexpr char kMapKey[] =
    "\xFF"
    "map";  // member function: its MemberFunction*
constexpr char kBoundKey[] =
    "\xFF"
    "bound";  // global member function: the item's wrapper
constexpr char kCodeKey[] =
    "\xFF"
    "code";  // error: the member's error code
constexpr char kKeepKey[] =
    "\xFF"
    "keep";  // stash: values kept for the heap's life
constexpr char kPendingKey[] =
    "\xFF"
    "pending";  // stash: code compiled before the start
constexpr char kPreloadKey[] =
    "\xFF"
    "preload";  // stash: script files loaded when the heap was made
constexpr char kPredictedKey[] =
    "\xFF"
    "predicted";  // stash: the object with the predicted members' accessors
constexpr char kNamesKey[] =
    "\xFF"
    "names";  // stash: member names interned when the heap was made

// JScript's own texts for the errors the dispatch layer raises.
constexpr char kMsgNoSuchMember[] = "Object doesn't support this property or method";
constexpr char kMsgBadArgCount[] = "Wrong number of arguments or invalid property assignment";
constexpr char kMsgObjectExpected[] = "Object expected";
constexpr char kMsgCannotCreate[] = "Automation server can't create object";
constexpr char kMsgUncaught[] = "Exception thrown and not caught";
// What a script that its host halted meets at every call into a C++ object.
constexpr char kMsgHalted[] = "The page has ended";

// Arrays handed to C++ are copied; deeper nesting (a cycle) ends as empty values,
// and longer arrays are refused rather than exhausting memory.
constexpr int kMaxArrayDepth = 32;
constexpr duk_size_t kMaxArrayLength = 1000000;

// Run once in every new heap: what page scripts expect of JScript.
constexpr char kPrelude[] = R"JS((function (global) {
  'use strict';
  function hide(obj, name, value) {
    Object.defineProperty(obj, name, { value: value, writable: true, configurable: true, enumerable: false });
  }

  // JScript's getYear: the years 1900 to 1999 as two digits, all others in full.
  hide(Date.prototype, 'getYear', function getYear() {
    var y = this.getFullYear();
    return (y >= 1900 && y <= 1999) ? y - 1900 : y;
  });

  // Enumerator over an array (or anything with a length) or over an object
  // with Count and Item(index), index from 0.
  function isCollection(c) {
    return typeof c === 'object' && c !== null && !Array.isArray(c) && ('Count' in c) && ('Item' in c);
  }
  function count(c) {
    if (c === null || (typeof c !== 'object' && typeof c !== 'function')) return 0;
    if (isCollection(c)) {
      var n = c.Count;
      return Number(typeof n === 'function' ? c.Count() : n) || 0;
    }
    return ('length' in c) ? (Number(c.length) || 0) : 0;
  }
  function Enumerator(collection) {
    if (!(this instanceof Enumerator)) return new Enumerator(collection);
    hide(this, '_c', collection === undefined ? null : collection);
    hide(this, '_i', 0);
  }
  hide(Enumerator.prototype, 'atEnd', function atEnd() { return this._i >= count(this._c); });
  hide(Enumerator.prototype, 'moveNext', function moveNext() { if (this._i < count(this._c)) this._i++; });
  hide(Enumerator.prototype, 'moveFirst', function moveFirst() { this._i = 0; });
  hide(Enumerator.prototype, 'item', function item() {
    var c = this._c;
    if (this._i >= count(c)) return undefined;
    return isCollection(c) ? c.Item(this._i) : c[this._i];
  });
  hide(global, 'Enumerator', Enumerator);

  // JScript errors carry description and number; number is the status of
  // errors the engine raises, 0 for a script's own new Error().
  var numbers = { SyntaxError: 0x800A03EA | 0, ReferenceError: 0x800A1391 | 0, TypeError: 0x800A138F | 0 };
  Duktape.errCreate = function (e) {
    try {
      if (e instanceof Error && !Object.prototype.hasOwnProperty.call(e, 'number')) {
        hide(e, 'description', e.message === undefined ? '' : String(e.message));
        hide(e, 'number', numbers[e.name] || 0);
      }
    } catch (ignored) {
    }
    return e;
  };
})(this);
)JS";

enum class Access { Call, Get, Set };

}  // namespace

namespace {

// What heaps made in advance need of a class whose members engines publish as
// globals: a copy, as a class's map need not outlive the engines that used it. The
// map's address only names it; it is read again only through a live object.
struct MapInfo {
  struct Member {
    std::string name;
    MemberKind kind;
    bool settable;
  };
  explicit MapInfo(const DispatchMap& m) : map(&m) {
    for (const DispMember& member : m.Members()) members.push_back({member.name, member.kind, bool(member.set)});
  }
  // Whether this is a copy of the live map m.
  bool Describes(const DispatchMap& m) const {
    if (map != &m || members.size() != m.Members().size()) return false;
    for (size_t i = 0; i < members.size(); ++i) {
      const DispMember& member = m.Members()[i];
      if (members[i].name != member.name || members[i].kind != member.kind || members[i].settable != bool(member.set))
        return false;
    }
    return true;
  }
  const DispatchMap* map;
  std::vector<Member> members;
};
using MapInfoPtr = std::shared_ptr<const MapInfo>;

}  // namespace

struct CDukEngine::Impl {
  Impl() = default;
  ~Impl() {
    // An engine that has gone gave every count back: nothing a finalizer does can reach
    // a C++ object any more, so its heap goes with its arena instead of object by
    // object. Otherwise the finalizers release what the scripts still held.
    if (ctx && !orphaned) duk_destroy_heap(ctx);
  }

  bool OnOwner() const { return std::this_thread::get_id() == owner; }
  HRESULT RunTop();
  void ReportError(bool compile);
  void Settle();

  HeapArena arena;  // declared first: it goes after the heap
  duk_context* ctx = nullptr;
  IScriptSite* site = nullptr;
  CDispObject* self = nullptr;
  std::thread::id owner;
  ScriptState state = ScriptState::Initialized;
  int depth = 0;
  unsigned serial = 0;
  std::unordered_map<const DispatchMap*, void*> handlers;  // class -> handler (kept)
  void* finalizer = nullptr;
  // The interned strings of the wrapper keys (kept with the heap's names): a member
  // call reads its properties by them rather than interning the key text every time.
  void* ptrKey = nullptr;
  void* mapKey = nullptr;
  void* boundKey = nullptr;
  // What a member function calls: the member's class and, for a function bound to a
  // global item, the item's object. The function keeps the item's wrapper (kBoundKey),
  // so the object lives as long as the function. One per function made, for the
  // heap's life; a deque keeps their addresses.
  struct MemberFunction {
    const DispatchMap* map;
    CDispObject* bound;
  };
  std::deque<MemberFunction> memberFunctions;
  void* dateCtor = nullptr;
  void* getTime = nullptr;
  std::map<std::string, std::string> sources;  // source name -> text, for error lines
  // Members published as globals, by their name's interned string (kept for the
  // heap's life): the item's wrapper (kept too) and the member. Methods become
  // functions when first read.
  struct GlobalMember {
    void* name;
    void* wrapper;  // null for a predicted member: its item's wrapper is in predicted
    const DispatchMap* map;
    size_t index;
    size_t slot;  // predicted members: the position of their item
  };
  // The classes whose members the engine is expected to publish as globals, in order
  // (what the engine before did): their accessors were made with the heap, on an
  // object that becomes the global object's prototype once all of them are published.
  // A different item, or a script run before then, drops the prediction and publishes
  // the items so far as usual.
  struct Prediction {
    std::vector<MapInfoPtr> maps;
    std::vector<void*> wrappers;  // the items' wrappers (kept), by position
    size_t matched = 0;
    void* holder = nullptr;  // the object with the accessors (kept)
    bool active = false;
  };
  Prediction predicted;
  // The classes this engine published members of, in order, until a script first ran.
  std::vector<MapInfoPtr> published;
  bool scriptRan = false;
  std::vector<GlobalMember> globals;
  // The cache keys of the script files loaded when the heap was made, by their index
  // in the stash; "" once taken.
  std::vector<std::string> preloaded;
  // The classes whose member names the heap had kept when it was made.
  std::vector<MapInfoPtr> internedMaps;
  // The copy of a live map among those, or null.
  MapInfoPtr InternedInfo(const DispatchMap& map) const {
    for (const MapInfoPtr& info : internedMaps)
      if (info->Describes(map)) return info;
    return nullptr;
  }
  void* globalGetter = nullptr;
  void* globalSetter = nullptr;
  // The counts the heap's wrappers hold, by object: given back when the engine goes.
  std::unordered_map<CDispObject*, size_t> held;
  // The engine has gone and given back every count: no script may reach a C++
  // object any more.
  bool orphaned = false;
  // Halt was called: the running script ends, and until it has, every call into a C++
  // object raises again, so that a catch cannot carry it on.
  bool halting = false;
  // Ends the halt once the outermost run is over; true when it was one (the run's
  // error then is none).
  bool EndHalt() {
    if (!halting) return false;
    if (depth == 0) halting = false;
    return true;
  }
};

namespace {

using Impl = CDukEngine::Impl;

// Compiled code by source name and text, shared by every heap of the process: each
// connection's engine runs global.js and the same page blocks again, and compiling them
// costs ten times what loading their bytecode does. A changed file is another text, so
// it is compiled once more. Bounded: a full cache starts again empty.
class CompiledCache {
public:
  // Never destroyed: the heap factory's thread may use it while the process ends.
  static CompiledCache& Get() {
    static CompiledCache* cache = new CompiledCache;
    return *cache;
  }
  bool Find(const std::string& key, std::string& bytecode) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    bytecode = it->second;
    return true;
  }
  void Store(const std::string& key, std::string bytecode) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() >= kMaxEntries || bytes_ + key.size() + bytecode.size() > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    bytes_ += key.size() + bytecode.size();
    entries_[key] = std::move(bytecode);
  }

private:
  static constexpr size_t kMaxEntries = 512;
  static constexpr size_t kMaxBytes = 16u << 20;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> entries_;
  size_t bytes_ = 0;
};

std::string CacheKey(const std::string& name, const std::string& code) { return name + '\0' + code; }

duk_ret_t LoadBytecode(duk_context* ctx, void* udata) {
  const auto* bytecode = static_cast<const std::string*>(udata);
  void* buffer = duk_push_fixed_buffer(ctx, bytecode->size());
  std::memcpy(buffer, bytecode->data(), bytecode->size());
  duk_load_function(ctx);
  return 1;
}

// Takes a copy of the function as its one argument.
duk_ret_t DumpBytecode(duk_context* ctx, void* udata) {
  duk_dump_function(ctx);
  duk_size_t size = 0;
  const void* data = duk_get_buffer(ctx, -1, &size);
  static_cast<std::string*>(udata)->assign(static_cast<const char*>(data), size);
  return 0;
}

// The script files that every engine runs (global.js), most recent last: heaps made
// in advance load them while they are made. Never destroyed, as the heap factory
// uses it.
class PreloadList {
public:
  static PreloadList& Get() {
    static PreloadList* list = new PreloadList;
    return *list;
  }
  void Note(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    if (keys_.size() >= kMax) keys_.erase(keys_.begin());
    keys_.push_back(key);
  }
  std::vector<std::string> Keys() {
    std::lock_guard<std::mutex> guard(lock_);
    return keys_;
  }

private:
  static constexpr size_t kMax = 4;
  std::mutex lock_;
  std::vector<std::string> keys_;
};

Impl* ImplOf(duk_context* ctx);

// Pushes the function loaded for key when the heap was made; false when there is none.
// Each is taken once.
bool TakePreloaded(duk_context* ctx, const std::string& key) {
  auto& preloaded = ImplOf(ctx)->preloaded;
  for (size_t i = 0; i < preloaded.size(); ++i) {
    if (preloaded[i] != key) continue;
    preloaded[i].clear();
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kPreloadKey);
    duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
    duk_push_undefined(ctx);
    duk_put_prop_index(ctx, -3, static_cast<duk_uarridx_t>(i));
    duk_remove(ctx, -2);
    duk_remove(ctx, -2);
    return true;
  }
  return false;
}

// Compiles code as a program under name, or loads its cached bytecode; the function on
// the stack top. On a compile error the error is there instead and the result is false.
// A file that every engine runs is noted for preloading.
bool CompileCached(duk_context* ctx, const std::string& name, const std::string& code, bool preload = false) {
  const std::string key = CacheKey(name, code);
  if (TakePreloaded(ctx, key)) return true;
  std::string bytecode;
  if (CompiledCache::Get().Find(key, bytecode)) {
    if (duk_safe_call(ctx, LoadBytecode, &bytecode, 0, 1) == DUK_EXEC_SUCCESS) {
      if (preload) PreloadList::Get().Note(key);
      return true;
    }
    duk_pop(ctx);
  }
  duk_push_lstring(ctx, code.data(), code.size());
  duk_push_lstring(ctx, name.data(), name.size());
  if (duk_pcompile(ctx, 0) != DUK_EXEC_SUCCESS) return false;
  duk_dup(ctx, -1);
  if (duk_safe_call(ctx, DumpBytecode, &bytecode, 1, 1) == DUK_EXEC_SUCCESS) {
    CompiledCache::Get().Store(key, std::move(bytecode));
    if (preload) PreloadList::Get().Note(key);
  }
  duk_pop(ctx);
  return true;
}

// The classes whose members have been published as globals, so that heaps made later
// have their names interned already. Never destroyed, as the heap factory uses it.
class GlobalNames {
public:
  static GlobalNames& Get() {
    static GlobalNames* names = new GlobalNames;
    return *names;
  }
  // The copy of map kept here, made now when there is none.
  MapInfoPtr Add(const DispatchMap& map) {
    std::lock_guard<std::mutex> guard(lock_);
    for (MapInfoPtr& info : maps_) {
      if (info->map != &map) continue;
      if (!info->Describes(map)) info = std::make_shared<const MapInfo>(map);  // another class at that address
      return info;
    }
    maps_.push_back(std::make_shared<const MapInfo>(map));
    return maps_.back();
  }
  std::vector<MapInfoPtr> Maps() {
    std::lock_guard<std::mutex> guard(lock_);
    return maps_;
  }

private:
  std::mutex lock_;
  std::vector<MapInfoPtr> maps_;
};

// The classes whose members the last engine published as globals before its first
// script ran: the next engines most likely do the same. Never destroyed, as the heap
// factory uses it.
class PublishedMaps {
public:
  static PublishedMaps& Get() {
    static PublishedMaps* maps = new PublishedMaps;
    return *maps;
  }
  void Set(const std::vector<MapInfoPtr>& maps) {
    std::lock_guard<std::mutex> guard(lock_);
    maps_ = maps;
  }
  std::vector<MapInfoPtr> Maps() const {
    std::lock_guard<std::mutex> guard(lock_);
    return maps_;
  }

private:
  mutable std::mutex lock_;
  std::vector<MapInfoPtr> maps_;
};

Impl* ImplOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<Impl*>(funcs.udata);
}

void* HeapAlloc(void* udata, duk_size_t size) { return static_cast<Impl*>(udata)->arena.Alloc(size); }
void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  return static_cast<Impl*>(udata)->arena.Realloc(ptr, size);
}
void HeapFree(void* udata, void* ptr) { static_cast<Impl*>(udata)->arena.Free(ptr); }

[[noreturn]] void Fatal(void*, const char* message) {
  std::fprintf(stderr, "script engine: fatal error: %s\n", message ? message : "");
  std::abort();
}

// Keeps the value on the stack top reachable for the heap's life; its heap pointer.
void* KeepTop(duk_context* ctx) {
  void* ptr = duk_get_heapptr(ctx, -1);
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kKeepKey);
  duk_dup(ctx, -3);
  duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(duk_get_length(ctx, -2)));
  duk_pop_2(ctx);
  return ptr;
}

// Runs C++ code (which may throw) inside a Duktape callback: a C++ exception
// becomes a script error raised after the handler has ended.
template <class F>
void Guarded(duk_context* ctx, F&& body) {
  char message[200];
  bool failed = false;
  try {
    body();
  } catch (const std::exception& e) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    failed = true;
    std::snprintf(message, sizeof message, "Unknown error");
  }
  if (failed) duk_error(ctx, DUK_ERR_ERROR, "%s", message);
}

// Pushes an Error with description and number; -1 for the caller to throw it.
int PushError(duk_context* ctx, duk_errcode_t type, const char* message, int32_t number, bool member = false,
              int32_t code = 0) {
  duk_push_error_object_raw(ctx, type, nullptr, 0, "%s", message);
  duk_push_string(ctx, message);
  duk_put_prop_string(ctx, -2, "description");
  duk_push_number(ctx, number);
  duk_put_prop_string(ctx, -2, "number");
  if (member) {
    duk_push_int(ctx, code);
    duk_put_prop_string(ctx, -2, kCodeKey);
  }
  return -1;
}

// The C++ object of a wrapper, null for any other value.
CDispObject* WrappedAt(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  duk_get_prop_heapptr(ctx, idx, ImplOf(ctx)->ptrKey);
  void* p = duk_get_pointer(ctx, -1);
  duk_pop(ctx);
  return static_cast<CDispObject*>(p);
}

int FinalizeBody(duk_context* ctx);

template <int (*Body)(duk_context*)>
duk_ret_t Native(duk_context* ctx) {
  int rc = 0;
  char message[200];
  bool failed = false;
  // A heap whose engine is going has given its objects back: an object released then
  // that calls in finds none.
  if (Body != FinalizeBody && ImplOf(ctx)->orphaned) {
    PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgObjectExpected, static_cast<int32_t>(kScodeObjectExpected));
    return duk_throw(ctx);
  }
  if (Body != FinalizeBody && ImplOf(ctx)->halting) {
    PushError(ctx, DUK_ERR_ERROR, kMsgHalted, static_cast<int32_t>(E_FAIL));
    return duk_throw(ctx);
  }
  try {
    rc = Body(ctx);
  } catch (const std::exception& e) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    failed = true;
    std::snprintf(message, sizeof message, "Unknown error");
  }
  if (failed) rc = PushError(ctx, DUK_ERR_ERROR, message, static_cast<int32_t>(E_FAIL));
  // The member halted the script: it goes no further than this call.
  if (Body != FinalizeBody && ImplOf(ctx)->halting) {
    if (rc > 0) duk_pop_n(ctx, rc);
    rc = PushError(ctx, DUK_ERR_ERROR, kMsgHalted, static_cast<int32_t>(E_FAIL));
  }
  if (rc < 0) return duk_throw(ctx);
  return rc;
}

int CallMemberBody(duk_context* ctx);
int TrapGetBody(duk_context* ctx);
int TrapSetBody(duk_context* ctx);
int TrapHasBody(duk_context* ctx);
int TrapDeleteBody(duk_context* ctx);
int FinalizeBody(duk_context* ctx);
int NewActiveXBody(duk_context* ctx);
int GlobalGetBody(duk_context* ctx);
int GlobalSetBody(duk_context* ctx);
void PushBoundFunction(duk_context* ctx, duk_c_function fn, duk_idx_t nargs, const DispatchMap& map, size_t index,
                       duk_idx_t wrapper);

void PushHandler(Impl* impl, duk_context* ctx, const DispatchMap& map) {
  auto it = impl->handlers.find(&map);
  if (it != impl->handlers.end()) {
    duk_push_heapptr(ctx, it->second);
    return;
  }
  duk_push_object(ctx);
  duk_push_c_function(ctx, Native<TrapGetBody>, 3);
  duk_put_prop_string(ctx, -2, "get");
  duk_push_c_function(ctx, Native<TrapSetBody>, 4);
  duk_put_prop_string(ctx, -2, "set");
  duk_push_c_function(ctx, Native<TrapHasBody>, 2);
  duk_put_prop_string(ctx, -2, "has");
  duk_push_c_function(ctx, Native<TrapDeleteBody>, 2);
  duk_put_prop_string(ctx, -2, "deleteProperty");
  impl->handlers.emplace(&map, KeepTop(ctx));
}

// Pushes the script value of a C++ object (null for none).
void PushObject(Impl* impl, duk_context* ctx, CDispObject* obj) {
  if (!obj) {
    duk_push_null(ctx);
    return;
  }
  duk_push_object(ctx);
  duk_push_pointer(ctx, obj);
  duk_put_prop_string(ctx, -2, kPtrKey);
  // The engine's owner is never counted: it owns the heap.
  if (obj != impl->self) {
    duk_push_heapptr(ctx, impl->finalizer);
    duk_set_finalizer(ctx, -2);
    // Taken right after the finalizer is set, which balances it whatever follows.
    ++impl->held[obj];
    obj->AddRef();
  }
  PushHandler(impl, ctx, obj->GetDispatchMap());
  duk_push_proxy(ctx, 0);
}

bool IsDate(Impl* impl, duk_context* ctx, duk_idx_t idx) {
  duk_push_heapptr(ctx, impl->dateCtor);
  bool date = duk_instanceof(ctx, idx, -1);
  duk_pop(ctx);
  return date;
}

Variant NumberVariant(double d) {
  if (std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d)))
    return Variant(static_cast<int32_t>(d));
  return Variant(d);
}

// Converts the value at idx into *out. May raise (a value's toString, valueOf or
// getter may throw): call only where *out is owned outside the Duktape frames.
void ToVariant(Impl* impl, duk_context* ctx, duk_idx_t idx, ParamHint hint, Variant* out, int depth) {
  idx = duk_normalize_index(ctx, idx);
  duk_require_stack(ctx, 4);
  if (duk_is_undefined(ctx, idx)) {
    *out = Variant();
    return;
  }
  if (duk_is_null(ctx, idx)) {
    *out = Variant::Null();
    return;
  }
  switch (hint) {
    case ParamHint::String: {
      duk_dup(ctx, idx);
      duk_size_t len = 0;
      const char* s = duk_to_lstring(ctx, -1, &len);
      *out = Variant(std::string(s, len));
      duk_pop(ctx);
      return;
    }
    case ParamHint::Int:
    case ParamHint::Double: {
      duk_dup(ctx, idx);
      double d = duk_to_number(ctx, -1);
      duk_pop(ctx);
      *out = hint == ParamHint::Int ? Variant(DoubleToInt32(d)) : Variant(d);
      return;
    }
    case ParamHint::Bool:
      duk_dup(ctx, idx);
      *out = Variant(duk_to_boolean(ctx, -1) != 0);
      duk_pop(ctx);
      return;
    case ParamHint::Value:
      break;
  }
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BOOLEAN:
      *out = Variant(duk_get_boolean(ctx, idx) != 0);
      return;
    case DUK_TYPE_NUMBER:
      *out = NumberVariant(duk_get_number(ctx, idx));
      return;
    case DUK_TYPE_STRING:
      if (duk_is_symbol(ctx, idx)) break;
      {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, idx, &len);
        *out = Variant(std::string(s, len));
      }
      return;
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_BUFFER:
      if (CDispObject* obj = WrappedAt(ctx, idx)) {
        *out = Variant(obj);
        return;
      }
      if (duk_is_buffer_data(ctx, idx)) {
        duk_size_t size = 0;
        auto* p = static_cast<const uint8_t*>(duk_get_buffer_data(ctx, idx, &size));
        *out = Variant(p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>());
        return;
      }
      if (duk_is_array(ctx, idx)) {
        if (depth >= kMaxArrayDepth) {
          *out = Variant();
          return;
        }
        duk_size_t n = duk_get_length(ctx, idx);
        if (n > kMaxArrayLength)
          duk_range_error(ctx, "array too long to hand over (%lu items)", static_cast<unsigned long>(n));
        *out = Variant(std::vector<Variant>(n));
        for (duk_size_t i = 0; i < n; ++i) {
          duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
          // Re-read the list each time: it stays where *out keeps it.
          ToVariant(impl, ctx, -1, ParamHint::Value, &(*out->MutableArray())[i], depth + 1);
          duk_pop(ctx);
        }
        return;
      }
      if (IsDate(impl, ctx, idx)) {
        duk_push_heapptr(ctx, impl->getTime);
        duk_dup(ctx, idx);
        duk_call_method(ctx, 0);
        *out = Variant::Date(duk_get_number(ctx, -1));
        duk_pop(ctx);
        return;
      }
      break;
    default:
      break;
  }
  // Functions, plain objects and the rest: their text, as the script writes them.
  duk_dup(ctx, idx);
  duk_size_t len = 0;
  const char* s = duk_to_lstring(ctx, -1, &len);
  *out = Variant(std::string(s, len));
  duk_pop(ctx);
}

// Pushes the script value of v. May raise (a Date's construction).
void PushVariant(Impl* impl, duk_context* ctx, const Variant& v) {
  duk_require_stack(ctx, 4);
  switch (v.Type()) {
    case VarType::Empty:
      duk_push_undefined(ctx);
      return;
    case VarType::Null:
      duk_push_null(ctx);
      return;
    case VarType::Bool:
      duk_push_boolean(ctx, v.ToBool());
      return;
    case VarType::Int:
      duk_push_int(ctx, v.ToInt32());
      return;
    case VarType::Double:
      duk_push_number(ctx, v.ToDouble());
      return;
    case VarType::String: {
      const std::string& s = v.GetString();
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case VarType::Date:
      duk_push_heapptr(ctx, impl->dateCtor);
      duk_push_number(ctx, v.GetDate());
      duk_new(ctx, 1);
      return;
    case VarType::Object:
      PushObject(impl, ctx, v.GetObject());
      return;
    case VarType::Array: {
      const auto& items = v.GetArray();
      duk_push_array(ctx);
      for (size_t i = 0; i < items.size(); ++i) {
        PushVariant(impl, ctx, items[i]);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
      }
      return;
    }
    case VarType::Bytes: {
      const auto& bytes = v.GetBytes();
      void* buf = duk_push_fixed_buffer(ctx, bytes.size());
      if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
      duk_push_buffer_object(ctx, -1, 0, bytes.size(), DUK_BUFOBJ_UINT8ARRAY);
      duk_remove(ctx, -2);
      return;
    }
  }
  duk_push_undefined(ctx);
}

// Protected calls run in the caller's frame: their arguments are the topmost
// values, not index 0.
struct ConvertJob {
  Impl* impl;
  std::vector<Variant>* out;
  const std::vector<ParamHint>* hints;
  duk_idx_t argc;
};

duk_ret_t ConvertArgs(duk_context* ctx, void* udata) {
  auto* job = static_cast<ConvertJob*>(udata);
  Guarded(ctx, [&] {
    duk_idx_t base = duk_get_top(ctx) - job->argc;
    for (duk_idx_t i = 0; i < job->argc; ++i) {
      auto at = static_cast<size_t>(i);
      ParamHint hint = at < job->hints->size() ? (*job->hints)[at] : ParamHint::Value;
      ToVariant(job->impl, ctx, base + i, hint, &(*job->out)[at], 0);
    }
  });
  return 0;
}

struct PushJob {
  Impl* impl;
  const Variant* value;
};

duk_ret_t PushVariantSafe(duk_context* ctx, void* udata) {
  auto* job = static_cast<PushJob*>(udata);
  Guarded(ctx, [&] { PushVariant(job->impl, ctx, *job->value); });
  return 1;
}

// Whether the argc values from first on are primitives that their hints take as they
// are (a string for a string, a number for a number...): converting them allocates
// nothing in the heap and runs no script, so it cannot raise.
bool PlainArgs(duk_context* ctx, const std::vector<ParamHint>& hints, duk_idx_t first, duk_idx_t argc) {
  for (duk_idx_t i = 0; i < argc; ++i) {
    auto at = static_cast<size_t>(i);
    const ParamHint hint = at < hints.size() ? hints[at] : ParamHint::Value;
    const duk_int_t type = duk_get_type(ctx, first + i);
    bool plain = false;
    switch (hint) {
      case ParamHint::String:
        plain = type == DUK_TYPE_STRING && !duk_is_symbol(ctx, first + i);
        break;
      case ParamHint::Int:
      case ParamHint::Double:
        plain = type == DUK_TYPE_NUMBER;
        break;
      case ParamHint::Bool:
        plain = type == DUK_TYPE_BOOLEAN;
        break;
      case ParamHint::Value:
        plain = type == DUK_TYPE_NUMBER || type == DUK_TYPE_BOOLEAN ||
                (type == DUK_TYPE_STRING && !duk_is_symbol(ctx, first + i));
        break;
    }
    if (!plain) return false;
  }
  return true;
}

// The Variant of a value that PlainArgs let through: read as it stands, nothing pushed.
// What ToVariant gives for it.
Variant PlainValue(duk_context* ctx, duk_idx_t idx, ParamHint hint) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, idx, &len);
      return Variant(std::string(s, len));
    }
    case DUK_TYPE_BOOLEAN:
      return Variant(duk_get_boolean(ctx, idx) != 0);
    default:
      break;
  }
  const double d = duk_get_number(ctx, idx);
  if (hint == ParamHint::Int) return Variant(DoubleToInt32(d));
  if (hint == ParamHint::Double) return Variant(d);
  return NumberVariant(d);
}

// Calls one accessor of a member with the argc script values from first on.
// 1 with the result pushed, or -1 with an error pushed.
int Invoke(Impl* impl, duk_context* ctx, CDispObject* obj, const DispMember& m, Access access, duk_idx_t first,
           duk_idx_t argc) {
  auto count = static_cast<size_t>(argc);
  bool setter = access == Access::Set ||
                (access == Access::Call && m.kind == MemberKind::ParamProperty && m.set && count == m.setSig.max);
  if (setter && !m.set)
    return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgNoSuchMember, static_cast<int32_t>(kScodeNoSuchMember));
  const Invoker& fn = setter ? m.set : m.get;
  const Signature& sig = setter ? m.setSig : m.getSig;
  if (count < sig.required || count > sig.max)
    return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgBadArgCount, static_cast<int32_t>(kScodeBadArgCount));

  // May raise: nothing of C++ is alive yet.
  duk_require_stack(ctx, argc + 4);
  std::vector<Variant> args(count);
  if (PlainArgs(ctx, sig.hints, first, argc)) {
    // Nothing to coerce, so nothing can raise: no protected call (a driver makes a
    // dozen of these calls for every call line).
    for (duk_idx_t i = 0; i < argc; ++i) {
      auto at = static_cast<size_t>(i);
      args[at] = PlainValue(ctx, first + i, at < sig.hints.size() ? sig.hints[at] : ParamHint::Value);
    }
  } else {
    for (duk_idx_t i = 0; i < argc; ++i) duk_dup(ctx, first + i);
    ConvertJob job{impl, &args, &sig.hints, argc};
    if (duk_safe_call(ctx, ConvertArgs, &job, argc, 1) != DUK_EXEC_SUCCESS) return -1;
    duk_pop(ctx);
  }

  Variant result;
  std::string message;
  int32_t code = 0;
  bool failed = true;
  try {
    result = fn(*obj, args);
    failed = false;
  } catch (const CDispException& e) {
    message = e.Message();
    code = e.Code();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown error";
  }
  args.clear();
  if (failed) {
    // A member's error: its code is the script's number, DISP_E_EXCEPTION when it has none.
    return PushError(ctx, DUK_ERR_ERROR, message.c_str(), code != 0 ? code : DISP_E_EXCEPTION, true, code);
  }
  if (setter) {
    duk_push_undefined(ctx);
    return 1;
  }
  switch (result.Type()) {
    case VarType::Empty:
    case VarType::Null:
    case VarType::Bool:
    case VarType::Int:
    case VarType::Double:
      // Pushed without allocating: it cannot raise (the stack was reserved above).
      PushVariant(impl, ctx, result);
      return 1;
    default:
      break;
  }
  PushJob push{impl, &result};
  if (duk_safe_call(ctx, PushVariantSafe, &push, 0, 1) != DUK_EXEC_SUCCESS) return -1;
  return 1;
}

// Pushes the function of member index of map: one per class and heap, cached on
// the handler (the trap's this).
void PushMemberFunction(duk_context* ctx, const DispatchMap& map, size_t index) {
  char key[32];
  std::snprintf(key, sizeof key,
                "\xFF"
                "f%zu",
                index);
  duk_push_this(ctx);
  if (duk_get_prop_string(ctx, -1, key)) {
    duk_remove(ctx, -2);
    return;
  }
  duk_pop(ctx);
  duk_push_c_function(ctx, Native<CallMemberBody>, DUK_VARARGS);
  duk_set_magic(ctx, -1, static_cast<duk_int_t>(index));
  Impl* impl = ImplOf(ctx);
  duk_push_pointer(ctx, &impl->memberFunctions.emplace_back(Impl::MemberFunction{&map, nullptr}));
  duk_put_prop_heapptr(ctx, -2, impl->mapKey);
  duk_dup_top(ctx);
  duk_put_prop_string(ctx, -3, key);
  duk_remove(ctx, -2);
}

// The body of member functions and of the accessors of global members: the
// object is the one the function is bound to, else this.
int MemberBody(duk_context* ctx, Access access) {
  Impl* impl = ImplOf(ctx);
  duk_idx_t argc = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_heapptr(ctx, argc, impl->mapKey);
  const auto* fn = static_cast<const Impl::MemberFunction*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  const DispatchMap* map = fn ? fn->map : nullptr;
  CDispObject* obj = fn ? fn->bound : nullptr;
  if (!obj) {
    duk_push_this(ctx);
    obj = WrappedAt(ctx, -1);
    duk_pop(ctx);
  }
  auto index = static_cast<size_t>(duk_get_current_magic(ctx));
  // A member function applied to an object of another class (f.call(other)).
  if (!map || !obj || index >= map->Members().size() || !obj->GetDispatchMap().DerivesFrom(*map))
    return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgObjectExpected, static_cast<int32_t>(kScodeObjectExpected));
  return Invoke(impl, ctx, obj, map->Members()[index], access, 0, access == Access::Get ? 0 : argc);
}

int CallMemberBody(duk_context* ctx) { return MemberBody(ctx, Access::Call); }

bool IsNameKey(duk_context* ctx, duk_idx_t idx) { return duk_is_string(ctx, idx) && !duk_is_symbol(ctx, idx); }

const DispMember* FindMember(duk_context* ctx, CDispObject* obj, duk_idx_t keyIdx) {
  if (!obj) return nullptr;
  duk_size_t len = 0;
  const char* key = duk_get_lstring(ctx, keyIdx, &len);
  return obj->GetDispatchMap().Find(std::string_view(key, len));
}

int TrapGetBody(duk_context* ctx) {
  // [target key receiver], this = handler
  if (!IsNameKey(ctx, 1)) {
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 0);
    return 1;
  }
  CDispObject* obj = WrappedAt(ctx, 0);
  const DispMember* m = FindMember(ctx, obj, 1);
  if (!m) {
    // Not a member: what every object has (toString, valueOf, constructor).
    duk_dup(ctx, 1);
    if (duk_has_prop(ctx, 0)) {
      duk_dup(ctx, 1);
      duk_get_prop(ctx, 0);
      return 1;
    }
    return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgNoSuchMember, static_cast<int32_t>(kScodeNoSuchMember));
  }
  if (m->kind == MemberKind::Property) return Invoke(ImplOf(ctx), ctx, obj, *m, Access::Get, 0, 0);
  const DispatchMap& map = obj->GetDispatchMap();
  PushMemberFunction(ctx, map, static_cast<size_t>(m - map.Members().data()));
  return 1;
}

int TrapSetBody(duk_context* ctx) {
  // [target key value receiver]
  if (!IsNameKey(ctx, 1)) {
    duk_dup(ctx, 1);
    duk_dup(ctx, 2);
    duk_put_prop(ctx, 0);
    duk_push_true(ctx);
    return 1;
  }
  CDispObject* obj = WrappedAt(ctx, 0);
  const DispMember* m = FindMember(ctx, obj, 1);
  // Automation objects take no new properties; methods and read-only ones stay.
  if (!m || m->kind != MemberKind::Property || !m->set)
    return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgNoSuchMember, static_cast<int32_t>(kScodeNoSuchMember));
  if (Invoke(ImplOf(ctx), ctx, obj, *m, Access::Set, 2, 1) < 0) return -1;
  duk_pop(ctx);
  duk_push_true(ctx);
  return 1;
}

int TrapHasBody(duk_context* ctx) {
  // [target key]
  if (IsNameKey(ctx, 1) && FindMember(ctx, WrappedAt(ctx, 0), 1)) {
    duk_push_true(ctx);
    return 1;
  }
  duk_dup(ctx, 1);
  duk_push_boolean(ctx, duk_has_prop(ctx, 0));
  return 1;
}

int TrapDeleteBody(duk_context* ctx) {
  duk_push_false(ctx);
  return 1;
}

int FinalizeBody(duk_context* ctx) {
  // [target heapDestruct]; the pointer goes first, so a second run releases nothing.
  CDispObject* obj = WrappedAt(ctx, 0);
  if (!obj) return 0;
  duk_del_prop_string(ctx, 0, kPtrKey);
  Impl* impl = ImplOf(ctx);
  if (impl->orphaned) return 0;  // its count went back with the engine
  auto it = impl->held.find(obj);
  if (it != impl->held.end() && --it->second == 0) impl->held.erase(it);
  obj->Release();
  return 0;
}

// The published member that the accessor of a global was read or written for: its
// key is the accessor's argument at keyIdx. Pushes the item's wrapper.
const Impl::GlobalMember* GlobalMemberAt(Impl* impl, duk_context* ctx, duk_idx_t keyIdx) {
  void* key = duk_is_string(ctx, keyIdx) ? duk_get_heapptr(ctx, keyIdx) : nullptr;
  for (const Impl::GlobalMember& g : impl->globals) {
    if (!key || g.name != key) continue;
    void* wrapper = g.wrapper ? g.wrapper : impl->predicted.wrappers[g.slot];
    if (!wrapper) return nullptr;
    duk_push_heapptr(ctx, wrapper);
    return &g;
  }
  return nullptr;
}

// Replaces the accessor of global key (at keyIdx) with a plain value: the value on
// the stack top, which stays there.
void SetGlobalValue(duk_context* ctx, duk_idx_t keyIdx) {
  duk_idx_t value = duk_get_top_index(ctx);
  duk_push_global_object(ctx);
  duk_dup(ctx, keyIdx);
  duk_dup(ctx, value);
  duk_def_prop(ctx, -3,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_CLEAR_ENUMERABLE |
                   DUK_DEFPROP_SET_CONFIGURABLE);
  duk_pop(ctx);
}

int GlobalGetBody(duk_context* ctx) {
  // [key]
  Impl* impl = ImplOf(ctx);
  const Impl::GlobalMember* g = GlobalMemberAt(impl, ctx, 0);
  if (!g) return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgNoSuchMember, static_cast<int32_t>(kScodeNoSuchMember));
  const DispatchMap& map = *g->map;
  const size_t index = g->index;
  const DispMember& m = map.Members()[index];
  if (m.kind == MemberKind::Property) {
    CDispObject* obj = WrappedAt(ctx, -1);
    if (!obj) return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgObjectExpected, static_cast<int32_t>(kScodeObjectExpected));
    return Invoke(impl, ctx, obj, m, Access::Get, 0, 0);
  }
  PushBoundFunction(ctx, Native<CallMemberBody>, DUK_VARARGS, map, index, duk_get_top_index(ctx));
  SetGlobalValue(ctx, 0);
  return 1;
}

int GlobalSetBody(duk_context* ctx) {
  // [value key]
  Impl* impl = ImplOf(ctx);
  const Impl::GlobalMember* g = GlobalMemberAt(impl, ctx, 1);
  if (!g) return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgNoSuchMember, static_cast<int32_t>(kScodeNoSuchMember));
  const DispMember& m = g->map->Members()[g->index];
  if (m.kind == MemberKind::Property) {
    CDispObject* obj = WrappedAt(ctx, -1);
    if (!obj) return PushError(ctx, DUK_ERR_TYPE_ERROR, kMsgObjectExpected, static_cast<int32_t>(kScodeObjectExpected));
    return Invoke(impl, ctx, obj, m, Access::Set, 0, 1) < 0 ? -1 : 0;
  }
  // A script's own value in place of the method, as for any global.
  duk_dup(ctx, 0);
  SetGlobalValue(ctx, 1);
  return 0;
}

int NewActiveXBody(duk_context* ctx) {
  CDispObject* obj = CreateObjectByProgID(duk_safe_to_string(ctx, 0)).Detach();
  if (!obj) return PushError(ctx, DUK_ERR_ERROR, kMsgCannotCreate, static_cast<int32_t>(kScodeCannotCreate));
  PushObject(ImplOf(ctx), ctx, obj);
  obj->Release();  // the script value holds its own count
  return 1;
}

duk_ret_t InitHeap(duk_context* ctx, void* udata) {
  auto* impl = static_cast<Impl*>(udata);
  duk_push_global_stash(ctx);
  duk_push_array(ctx);
  duk_put_prop_string(ctx, -2, kKeepKey);
  duk_push_array(ctx);
  duk_put_prop_string(ctx, -2, kPendingKey);
  duk_push_array(ctx);
  duk_put_prop_string(ctx, -2, kPreloadKey);
  // The member names that engines publish as globals and the keys of every wrapper,
  // interned now: while a heap is made in advance rather than while a page waits.
  duk_push_array(ctx);
  duk_uarridx_t names = 0;
  const std::pair<const char*, void**> keys[] = {
      {kPtrKey, &impl->ptrKey}, {kMapKey, &impl->mapKey}, {kBoundKey, &impl->boundKey}};
  for (const auto& [key, interned] : keys) {
    duk_push_string(ctx, key);
    *interned = duk_get_heapptr(ctx, -1);
    duk_put_prop_index(ctx, -2, names++);
  }
  for (const MapInfoPtr& map : impl->internedMaps) {
    for (const MapInfo::Member& m : map->members) {
      duk_push_lstring(ctx, m.name.data(), m.name.size());
      duk_put_prop_index(ctx, -2, names++);
    }
  }
  duk_put_prop_string(ctx, -2, kNamesKey);
  duk_pop(ctx);

  duk_push_c_function(ctx, Native<FinalizeBody>, 2);
  impl->finalizer = KeepTop(ctx);
  duk_pop(ctx);
  duk_push_c_function(ctx, Native<GlobalGetBody>, 1);
  impl->globalGetter = KeepTop(ctx);
  duk_pop(ctx);
  duk_push_c_function(ctx, Native<GlobalSetBody>, 2);
  impl->globalSetter = KeepTop(ctx);
  duk_pop(ctx);
  // The original Date and getTime, whatever scripts later do to the globals.
  duk_get_global_string(ctx, "Date");
  impl->dateCtor = KeepTop(ctx);
  duk_get_prop_string(ctx, -1, "prototype");
  duk_get_prop_string(ctx, -1, "getTime");
  impl->getTime = KeepTop(ctx);
  duk_pop_3(ctx);

  duk_push_global_object(ctx);
  duk_push_string(ctx, "ActiveXObject");
  duk_push_c_function(ctx, Native<NewActiveXBody>, 1);
  duk_def_prop(
      ctx, -3,
      DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_CLEAR_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  duk_pop(ctx);

  if (!CompileCached(ctx, "prelude", kPrelude)) duk_throw(ctx);
  duk_call(ctx, 0);
  duk_pop(ctx);
  return 0;
}

struct PreloadJob {
  const std::string* bytecode;
  duk_uarridx_t index;
};

// Loads one file's bytecode into the stash's preload list.
duk_ret_t PreloadOne(duk_context* ctx, void* udata) {
  auto* job = static_cast<PreloadJob*>(udata);
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kPreloadKey);
  LoadBytecode(ctx, const_cast<std::string*>(job->bytecode));
  duk_put_prop_index(ctx, -2, job->index);
  return 0;
}

struct ErrorJob {
  Impl* impl;
  ScriptErrorInfo* info;
  bool compile;
};

// Reads the error value (the one argument) into the job's info.
duk_ret_t DescribeError(duk_context* ctx, void* udata) {
  auto* job = static_cast<ErrorJob*>(udata);
  ScriptErrorInfo& info = *job->info;
  duk_idx_t err = duk_normalize_index(ctx, -1);
  Guarded(ctx, [&] {
    if (!duk_is_error(ctx, err)) {
      // A thrown string or number: JScript says no more than this either.
      info.description = kMsgUncaught;
      info.scode = kScodeUncaught;
      return;
    }
    bool member = duk_get_prop_string(ctx, err, kCodeKey);
    if (member) info.code = duk_to_int32(ctx, -1);
    duk_pop(ctx);

    if (duk_get_prop_string(ctx, err, "description") && duk_is_string(ctx, -1))
      info.description = duk_get_string(ctx, -1);
    duk_pop(ctx);
    if (info.description.empty()) {
      if (duk_get_prop_string(ctx, err, "message")) info.description = duk_to_string(ctx, -1);
      duk_pop(ctx);
    }
    if (job->compile) {
      // The compiler appends " (line N)"; the line is reported on its own.
      size_t at = info.description.rfind(" (line ");
      if (at != std::string::npos && info.description.back() == ')') info.description.erase(at);
    }

    if (duk_get_prop_string(ctx, err, "lineNumber") && duk_is_number(ctx, -1)) info.line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, err, "fileName") && duk_is_string(ctx, -1)) {
      auto it = job->impl->sources.find(duk_get_string(ctx, -1));
      if (it != job->impl->sources.end() && info.line > 0) {
        const std::string& text = it->second;
        size_t begin = 0;
        for (int n = 1; n < info.line && begin != std::string::npos; ++n) {
          begin = text.find('\n', begin);
          if (begin != std::string::npos) ++begin;
        }
        if (begin != std::string::npos) {
          size_t end = text.find('\n', begin);
          info.sourceLine = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
          if (!info.sourceLine.empty() && info.sourceLine.back() == '\r') info.sourceLine.pop_back();
        }
      }
    }
    duk_pop(ctx);

    double number = 0;
    if (duk_get_prop_string(ctx, err, "number") && duk_is_number(ctx, -1)) number = duk_get_number(ctx, -1);
    duk_pop(ctx);
    if (member)
      info.scode = static_cast<uint32_t>(DISP_E_EXCEPTION);
    else if (number != 0)
      info.scode = static_cast<uint32_t>(DoubleToInt32(number));
    else
      info.scode = job->compile ? kScodeSyntax : kScodeUncaught;
  });
  return 0;
}

struct ItemJob {
  Impl* impl;
  const std::string* name;
  CDispObject* object;
  unsigned flags;
};

void PushBoundFunction(duk_context* ctx, duk_c_function fn, duk_idx_t nargs, const DispatchMap& map, size_t index,
                       duk_idx_t wrapper) {
  Impl* impl = ImplOf(ctx);
  CDispObject* object = WrappedAt(ctx, wrapper);
  duk_push_c_function(ctx, fn, nargs);
  duk_set_magic(ctx, -1, static_cast<duk_int_t>(index));
  duk_push_pointer(ctx, &impl->memberFunctions.emplace_back(Impl::MemberFunction{&map, object}));
  duk_put_prop_heapptr(ctx, -2, impl->mapKey);
  duk_dup(ctx, wrapper);
  duk_put_prop_heapptr(ctx, -2, impl->boundKey);
}

// Defines accessors on the object at target for the members of map that neither the
// global object nor target has yet. Each member is an accessor shared by all of them
// until it is first used: making a function for each of a hundred members costs more
// than most pages. kept: the item's wrapper; null for a predicted item at slot.
void DefineMembers(Impl* impl, duk_context* ctx, duk_idx_t global, duk_idx_t target, const MapInfo& map,
                   bool namesKept, void* kept, size_t slot) {
  const auto& members = map.members;
  for (size_t i = 0; i < members.size(); ++i) {
    const MapInfo::Member& m = members[i];
    duk_push_lstring(ctx, m.name.data(), m.name.size());
    if (duk_has_prop(ctx, global)) continue;
    if (target != global) {
      duk_push_lstring(ctx, m.name.data(), m.name.size());
      if (duk_has_prop(ctx, target)) continue;
    }
    // Configurable, so that a script's own function of the same name replaces it.
    duk_push_lstring(ctx, m.name.data(), m.name.size());
    void* name = namesKept ? duk_get_heapptr(ctx, -1) : KeepTop(ctx);
    duk_push_heapptr(ctx, impl->globalGetter);
    duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_CLEAR_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE;
    // A read-only property has no setter: assigning to it is ignored, or an error
    // in strict code.
    if (m.kind != MemberKind::Property || m.settable) {
      duk_push_heapptr(ctx, impl->globalSetter);
      flags |= DUK_DEFPROP_HAVE_SETTER;
    }
    duk_def_prop(ctx, target, flags);
    auto& globals = impl->globals;
    auto old = std::find_if(globals.begin(), globals.end(), [&](const auto& g) { return g.name == name; });
    if (old != globals.end())
      *old = Impl::GlobalMember{name, kept, map.map, i, slot};
    else
      globals.push_back(Impl::GlobalMember{name, kept, map.map, i, slot});
  }
}

// Gives up an unfinished prediction: the items matched so far get their members
// defined on the global object as if no prediction had been made.
void DropPrediction(Impl* impl, duk_context* ctx, duk_idx_t global) {
  Impl::Prediction& p = impl->predicted;
  if (!p.active) return;
  p.active = false;
  auto& globals = impl->globals;
  globals.erase(std::remove_if(globals.begin(), globals.end(), [](const auto& g) { return !g.wrapper; }),
                globals.end());
  for (size_t k = 0; k < p.matched; ++k) DefineMembers(impl, ctx, global, global, *p.maps[k], true, p.wrappers[k], 0);
}

// Made with the heap: the accessors of the predicted items' members.
duk_ret_t BuildPrediction(duk_context* ctx, void* udata) {
  auto* impl = static_cast<Impl*>(udata);
  Guarded(ctx, [&] {
    duk_idx_t global = duk_get_top(ctx);
    duk_push_global_object(ctx);
    duk_push_object(ctx);
    Impl::Prediction& p = impl->predicted;
    for (size_t k = 0; k < p.maps.size(); ++k)
      DefineMembers(impl, ctx, global, global + 1, *p.maps[k], true, nullptr, k);
    duk_push_global_stash(ctx);
    duk_dup(ctx, global + 1);
    duk_put_prop_string(ctx, -2, kPredictedKey);
    duk_pop(ctx);
    p.holder = duk_get_heapptr(ctx, global + 1);
    duk_pop_2(ctx);
  });
  return 0;
}

// Before the first script runs: what is left of the prediction is published as usual,
// and what this engine published is what the next heaps expect.
duk_ret_t SettlePublishing(duk_context* ctx, void* udata) {
  auto* impl = static_cast<Impl*>(udata);
  Guarded(ctx, [&] {
    impl->scriptRan = true;
    if (!impl->published.empty()) PublishedMaps::Get().Set(impl->published);
    duk_push_global_object(ctx);
    DropPrediction(impl, ctx, duk_get_top_index(ctx));
    duk_pop(ctx);
  });
  return 0;
}

duk_ret_t PublishItem(duk_context* ctx, void* udata) {
  auto* job = static_cast<ItemJob*>(udata);
  Guarded(ctx, [&] {
    duk_idx_t global = duk_get_top(ctx);
    duk_idx_t wrapper = global + 1;
    duk_push_global_object(ctx);
    PushObject(job->impl, ctx, job->object);
    if (job->flags & SCRIPTITEM_ISVISIBLE) {
      duk_push_lstring(ctx, job->name->data(), job->name->size());
      duk_dup(ctx, wrapper);
      duk_def_prop(ctx, global,
                   DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_CLEAR_ENUMERABLE |
                       DUK_DEFPROP_SET_CONFIGURABLE | DUK_DEFPROP_FORCE);
    }
    if (job->flags & SCRIPTITEM_GLOBALMEMBERS) {
      Impl* impl = job->impl;
      duk_dup(ctx, wrapper);
      void* kept = KeepTop(ctx);
      duk_pop(ctx);
      const DispatchMap& map = job->object->GetDispatchMap();
      MapInfoPtr info = impl->InternedInfo(map);
      const bool namesKept = info != nullptr;
      if (!info) info = GlobalNames::Get().Add(map);
      if (!impl->scriptRan) impl->published.push_back(info);
      Impl::Prediction& p = impl->predicted;
      if (p.active && p.matched < p.maps.size() && p.maps[p.matched] == info) {
        p.wrappers[p.matched++] = kept;
        if (p.matched == p.maps.size()) {
          p.active = false;
          duk_push_heapptr(ctx, p.holder);
          duk_set_prototype(ctx, global);
        }
      } else {
        DropPrediction(impl, ctx, global);
        DefineMembers(impl, ctx, global, global, *info, namesKept, kept, 0);
      }
    }
    duk_pop_2(ctx);
  });
  return 0;
}

struct CallJob {
  Impl* impl;
  const std::string* name;
  const std::vector<Variant>* args;
  Variant* result;
  bool found;
};

duk_ret_t CallGlobal(duk_context* ctx, void* udata) {
  auto* job = static_cast<CallJob*>(udata);
  duk_get_global_lstring(ctx, job->name->data(), job->name->size());
  job->found = duk_is_callable(ctx, -1);
  if (!job->found) return 0;
  duk_require_stack(ctx, static_cast<duk_idx_t>(job->args->size()) + 4);
  Guarded(ctx, [&] {
    for (const Variant& arg : *job->args) PushVariant(job->impl, ctx, arg);
  });
  duk_call(ctx, static_cast<duk_idx_t>(job->args->size()));
  if (job->result) Guarded(ctx, [&] { ToVariant(job->impl, ctx, -1, ParamHint::Value, job->result, 0); });
  return 0;
}

// A heap with its built-ins, the prelude and the engine's own values, not yet
// given to an engine; null when it cannot be made.
std::unique_ptr<Impl> NewHeap() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, impl.get(), Fatal);
  if (!impl->ctx) return nullptr;
  impl->internedMaps = GlobalNames::Get().Maps();
  if (duk_safe_call(impl->ctx, InitHeap, impl.get(), 0, 1) != DUK_EXEC_SUCCESS) return nullptr;
  duk_pop(impl->ctx);
  // Only classes whose names the heap keeps: a name's string is how its member is found.
  Impl::Prediction& p = impl->predicted;
  p.maps = PublishedMaps::Get().Maps();
  for (const MapInfoPtr& map : p.maps)
    if (std::find(impl->internedMaps.begin(), impl->internedMaps.end(), map) == impl->internedMaps.end()) {
      p.maps.clear();
      break;
    }
  if (!p.maps.empty()) {
    p.wrappers.assign(p.maps.size(), nullptr);
    p.active = duk_safe_call(impl->ctx, BuildPrediction, impl.get(), 0, 1) == DUK_EXEC_SUCCESS;
    duk_pop(impl->ctx);
    if (!p.active) impl->globals.clear();
  }
  // The files engines have run lately, loaded (not run) for the engine to come.
  for (const std::string& key : PreloadList::Get().Keys()) {
    std::string bytecode;
    if (!CompiledCache::Get().Find(key, bytecode)) continue;
    PreloadJob job{&bytecode, static_cast<duk_uarridx_t>(impl->preloaded.size())};
    const bool loaded = duk_safe_call(impl->ctx, PreloadOne, &job, 0, 1) == DUK_EXEC_SUCCESS;
    duk_pop(impl->ctx);
    if (loaded) impl->preloaded.push_back(key);
  }
  return impl;
}

// Making a heap costs more than a small page does with it. Threads of their own keep
// a few heaps made in advance. Each made heap goes to one engine only, so every
// engine still starts from a heap no script has touched. A heap's memory is its own
// arena's, so no thread frees what another one allocated. Never destroyed: a thread
// may be in a heap while the process ends.
class HeapFactory {
public:
  static HeapFactory& Get() {
    static HeapFactory* factory = new HeapFactory;
    return *factory;
  }
  // A made heap, or null when none is ready (the caller makes its own).
  std::unique_ptr<Impl> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    Start();
    failed_ = false;
    std::unique_ptr<Impl> impl;
    if (!ready_.empty()) {
      impl = std::move(ready_.back());
      ready_.pop_back();
    }
    // Waking a thread costs a system call: they are woken when half the heaps are gone,
    // all at once, and each makes heaps until the stock is full.
    if (ready_.size() <= kReady / 2) work_.notify_all();
    return impl;
  }

private:
  static constexpr size_t kReady = 8;
  static constexpr int kThreads = 3;

  void Start() {
    if (started_) return;
    started_ = true;
    for (int i = 0; i < kThreads; ++i) std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      work_.wait(guard, [this] { return ready_.size() < kReady && !failed_; });
      guard.unlock();
      std::unique_ptr<Impl> impl = NewHeap();
      guard.lock();
      // Out of memory: no more tries until an engine asks again.
      failed_ = !impl;
      if (impl) ready_.push_back(std::move(impl));
    }
  }
  std::mutex lock_;
  std::condition_variable work_;
  std::vector<std::unique_ptr<Impl>> ready_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace

void Impl::Settle() {
  if (scriptRan) return;
  // Only memory can fail here; the script then runs without the members it lacks.
  duk_safe_call(ctx, SettlePublishing, this, 0, 1);
  duk_pop(ctx);
}

HRESULT Impl::RunTop() {
  Settle();
  ++depth;
  duk_int_t rc = duk_pcall(ctx, 0);
  --depth;
  if (EndHalt()) {
    // Halted: the script ended as its host asked, which is no error. A run inside
    // another ends as failed without a report, so that the outer one stops too.
    duk_pop(ctx);
    return depth == 0 ? S_OK : SCRIPT_E_REPORTED;
  }
  if (rc != DUK_EXEC_SUCCESS) {
    ReportError(false);
    return SCRIPT_E_REPORTED;
  }
  duk_pop(ctx);
  return S_OK;
}

void Impl::ReportError(bool compile) {
  // The error value is on the stack top; it is consumed.
  ScriptErrorInfo info;
  info.source = compile ? kCompilationErrorSource : kRuntimeErrorSource;
  ErrorJob job{this, &info, compile};
  if (duk_safe_call(ctx, DescribeError, &job, 1, 1) != DUK_EXEC_SUCCESS && info.scode == 0) {
    info.description = kMsgUncaught;
    info.scode = kScodeUncaught;
  }
  duk_pop(ctx);
  site->OnScriptError(info);
}

CDukEngine::CDukEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CDukEngine::~CDukEngine() {
  // The counts go back now, as the finalizers would have given them back while the
  // heap was destroyed; then the heap is dropped with its arena.
  impl_->orphaned = true;
  std::unordered_map<CDispObject*, size_t> held = std::move(impl_->held);
  impl_->held.clear();
  for (auto& [obj, count] : held)
    for (size_t i = 0; i < count; ++i) obj->Release();
  impl_.reset();
}

std::unique_ptr<CDukEngine> CDukEngine::Create(IScriptSite& site, CDispObject* self) {
  std::unique_ptr<Impl> impl = HeapFactory::Get().Take();
  if (!impl) impl = NewHeap();
  if (!impl) return nullptr;
  impl->site = &site;
  impl->self = self;
  impl->owner = std::this_thread::get_id();
  return std::unique_ptr<CDukEngine>(new CDukEngine(std::move(impl)));
}

HRESULT CDukEngine::AddNamedItem(const std::string& name, unsigned flags) {
  Impl& m = *impl_;
  if (!m.OnOwner()) return E_UNEXPECTED;
  if (name.empty()) return E_INVALIDARG;
  CDispObject* obj = nullptr;
  HRESULT hr = m.site->GetItemInfo(name, &obj);
  if (FAILED(hr)) return hr;
  if (!obj) return E_FAIL;
  ItemJob job{&m, &name, obj, flags};
  duk_int_t rc = duk_safe_call(m.ctx, PublishItem, &job, 0, 1);
  duk_pop(m.ctx);
  return rc == DUK_EXEC_SUCCESS ? S_OK : E_FAIL;
}

HRESULT CDukEngine::ParseScriptText(const std::string& code, const std::string& sourceName) {
  Impl& m = *impl_;
  if (!m.OnOwner()) return E_UNEXPECTED;
  std::string name = sourceName.empty() ? "script" + std::to_string(++m.serial) : sourceName;
  m.sources[name] = code;
  if (!CompileCached(m.ctx, name, code, !sourceName.empty())) {
    m.ReportError(true);
    return SCRIPT_E_REPORTED;
  }
  if (m.state == ScriptState::Initialized) {
    duk_push_global_stash(m.ctx);
    duk_get_prop_string(m.ctx, -1, kPendingKey);
    duk_dup(m.ctx, -3);
    duk_put_prop_index(m.ctx, -2, static_cast<duk_uarridx_t>(duk_get_length(m.ctx, -2)));
    duk_pop_3(m.ctx);
    return S_OK;
  }
  return m.RunTop();
}

HRESULT CDukEngine::SetScriptState(ScriptState state) {
  Impl& m = *impl_;
  if (!m.OnOwner()) return E_UNEXPECTED;
  if (state == ScriptState::Initialized) return m.state == ScriptState::Initialized ? S_OK : E_UNEXPECTED;
  bool starting = m.state == ScriptState::Initialized;
  m.state = state;
  if (starting) {
    // Take the pending list first: code it runs may parse more.
    duk_push_global_stash(m.ctx);
    duk_get_prop_string(m.ctx, -1, kPendingKey);
    duk_push_array(m.ctx);
    duk_put_prop_string(m.ctx, -3, kPendingKey);
    auto n = static_cast<duk_uarridx_t>(duk_get_length(m.ctx, -1));
    for (duk_uarridx_t i = 0; i < n; ++i) {
      duk_get_prop_index(m.ctx, -1, i);
      m.RunTop();  // a failure is reported; the rest still runs
    }
    duk_pop_2(m.ctx);
  }
  return S_OK;
}

ScriptState CDukEngine::GetScriptState() const { return impl_->state; }

HRESULT CDukEngine::CallFunction(const std::string& name, const std::vector<Variant>& args, Variant* result) {
  Impl& m = *impl_;
  if (!m.OnOwner()) return E_UNEXPECTED;
  if (result) *result = Variant();
  m.Settle();
  CallJob job{&m, &name, &args, result, false};
  ++m.depth;
  duk_int_t rc = duk_safe_call(m.ctx, CallGlobal, &job, 0, 1);
  --m.depth;
  if (m.EndHalt()) {
    duk_pop(m.ctx);
    return m.depth == 0 ? S_OK : DISP_E_EXCEPTION;
  }
  if (rc != DUK_EXEC_SUCCESS) {
    m.ReportError(false);
    return DISP_E_EXCEPTION;
  }
  duk_pop(m.ctx);
  return job.found ? S_OK : DISP_E_UNKNOWNNAME;
}

bool CDukEngine::IsRunning() const { return impl_->depth > 0; }

void CDukEngine::Halt() {
  if (impl_->OnOwner() && impl_->depth > 0) impl_->halting = true;
}

void CDukEngine::CollectGarbage() {
  if (!impl_->OnOwner()) return;
  // Twice: the first pass runs finalizers, the second frees what they left.
  duk_gc(impl_->ctx, 0);
  duk_gc(impl_->ctx, 0);
}

}  // namespace scr
