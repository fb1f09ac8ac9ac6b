#include "core/output_debug_string_buf.hpp"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <unordered_map>

#include "platform/win32.hpp"

namespace zul::win_utilities {
namespace {

std::atomic<std::uint64_t> next_buffer_id{1};
std::atomic<std::uint64_t> next_thread_number{1};

void hand_on(const std::string& text) { OutputDebugStringA(text.c_str()); }
void hand_on(const std::wstring& text) { OutputDebugStringW(text.c_str()); }

}  // namespace

template <class Char, class Traits>
OutputDebugStringBuf<Char, Traits>::OutputDebugStringBuf() {
    // No shared put area: every character reaches overflow or xsputn, which
    // work on the calling thread's own area.
    this->setp(nullptr, nullptr);
    id.store(next_buffer_id.fetch_add(1), std::memory_order_release);
}

// Pending text is not flushed: it is lost with the buffer.
template <class Char, class Traits>
OutputDebugStringBuf<Char, Traits>::~OutputDebugStringBuf() = default;

template <class Char, class Traits>
typename OutputDebugStringBuf<Char, Traits>::area* OutputDebugStringBuf<Char, Traits>::local_area() {
    // Only plain per-thread values: a number of its own for each thread, and
    // the areas it used last, found again without a lock.
    struct recent_area {
        std::uint64_t buffer;
        void* area;
    };
    constexpr std::size_t remembered = 4;
    thread_local std::uint64_t thread_number = 0;
    thread_local recent_area recent[remembered] = {};
    thread_local std::size_t next_recent = 0;

    std::uint64_t key = id.load(std::memory_order_acquire);
    for (const auto& r : recent)
        if (r.buffer == key)
            return static_cast<area*>(r.area);
    if (thread_number == 0)
        thread_number = next_thread_number.fetch_add(1);
    area* found = nullptr;
    try {
        std::lock_guard<std::mutex> lock(areas_mutex);
        auto& slot = areas[thread_number];
        if (!slot) {
            auto made = std::make_unique<area>();
            made->buffer.assign(area_size, Char());
            slot = std::move(made);
        }
        found = slot.get();
    } catch (const std::exception&) {
        return nullptr;
    }
    recent[next_recent++ % remembered] = {key, found};
    return found;
}

template <class Char, class Traits>
bool OutputDebugStringBuf<Char, Traits>::flush_area(area& a) {
    try {
        std::basic_string<Char> chunk(a.buffer.data(), a.used);
        hand_on(chunk);
    } catch (...) {
        return false;
    }
    a.used = 0;
    return true;
}

template <class Char, class Traits>
bool OutputDebugStringBuf<Char, Traits>::hand_on_directly(const Char* text, std::size_t count) {
    try {
        for (std::size_t done = 0; done < count; done += area_size)
            hand_on(std::basic_string<Char>(text + done, std::min(area_size, count - done)));
    } catch (...) {
        return false;
    }
    return true;
}

template <class Char, class Traits>
int OutputDebugStringBuf<Char, Traits>::sync() {
    area* a = local_area();
    if (a == nullptr)
        return 0;
    return flush_area(*a) ? 0 : -1;
}

template <class Char, class Traits>
typename OutputDebugStringBuf<Char, Traits>::int_type OutputDebugStringBuf<Char, Traits>::overflow(int_type c) {
    const bool flush_only = Traits::eq_int_type(c, Traits::eof());
    area* a = local_area();
    if (a == nullptr) {
        Char single = Traits::to_char_type(c);
        return flush_only || hand_on_directly(&single, 1) ? int_type(0) : Traits::eof();
    }
    // A character that finds the area full, or an explicit flush (end-of-file).
    if (flush_only || a->used == area_size) {
        bool ok = flush_area(*a);
        if (flush_only)
            return ok ? int_type(0) : Traits::eof();
        if (!ok)
            a->used = 0;  // the pending text is dropped
        a->buffer[a->used++] = Traits::to_char_type(c);
        return ok ? int_type(0) : Traits::eof();
    }
    a->buffer[a->used++] = Traits::to_char_type(c);
    return c;
}

template <class Char, class Traits>
std::streamsize OutputDebugStringBuf<Char, Traits>::xsputn(const Char* text, std::streamsize count) {
    area* a = local_area();
    if (a == nullptr)
        return hand_on_directly(text, static_cast<std::size_t>(count)) ? count : 0;
    for (std::streamsize i = 0; i < count; ++i) {
        if (a->used == area_size && !flush_area(*a)) {
            // As overflow does: the pending text is dropped, the character
            // starts the area, and the stream learns of the failure.
            a->used = 0;
            a->buffer[a->used++] = text[i];
            return i;
        }
        a->buffer[a->used++] = text[i];
    }
    return count;
}

template class OutputDebugStringBuf<char>;
template class OutputDebugStringBuf<wchar_t>;

namespace {

// Compared by name: each module has a type_info object of its own for the
// class (hidden symbols on POSIX, one copy per DLL on Windows), and whether
// the runtime's == falls back to the names differs between runtimes. The
// mangled name is the same in every module built from this header.
template <class Char>
bool goes_to_debugger_output(std::basic_streambuf<Char>* buffer) {
    return buffer != nullptr &&
           std::strcmp(typeid(*buffer).name(), typeid(OutputDebugStringBuf<Char>).name()) == 0;
}

}  // namespace

stream_redirector::stream_redirector()
    : narrow{{&std::cout, nullptr, false}, {&std::cerr, nullptr, false}, {&std::clog, nullptr, false}},
      wide{{&std::wcout, nullptr, false}, {&std::wcerr, nullptr, false}, {&std::wclog, nullptr, false}} {
    // Only reads the streams; a stream already going to the debugger output
    // is never written here.
    for (auto& slot : narrow) {
        slot.saved = slot.stream->rdbuf();
        slot.taken = !goes_to_debugger_output(slot.saved);
    }
    for (auto& slot : wide) {
        slot.saved = slot.stream->rdbuf();
        slot.taken = !goes_to_debugger_output(slot.saved);
    }
    redirect();
}

stream_redirector::~stream_redirector() { restore(); }

void stream_redirector::redirect() {
    for (auto& slot : narrow)
        if (slot.taken)
            slot.stream->rdbuf(&narrow_buffer);
    for (auto& slot : wide)
        if (slot.taken)
            slot.stream->rdbuf(&wide_buffer);
}

void stream_redirector::restore() {
    for (auto& slot : narrow)
        if (slot.taken)
            slot.stream->rdbuf(slot.saved);
    for (auto& slot : wide)
        if (slot.taken)
            slot.stream->rdbuf(slot.saved);
}

std::wstring get_special_folder_path(int csidl) {
    std::wstring result;
    IMalloc* allocator = nullptr;
    if (SHGetMalloc(&allocator) != S_OK || allocator == nullptr)
        return result;
    PIDLIST_ABSOLUTE list = nullptr;
    if (SHGetSpecialFolderLocation(nullptr, csidl, &list) == S_OK) {
        wchar_t path[MAX_PATH + 1] = {};
        if (SHGetPathFromIDListW(list, path) && path[0] != L'\0')
            result = path;
    }
    if (list != nullptr)
        allocator->Free(list);
    allocator->Release();
    return result;
}

std::wstring get_program_files_path() { return get_special_folder_path(CSIDL_PROGRAM_FILES); }

std::wstring get_common_documents_path() { return get_special_folder_path(CSIDL_COMMON_DOCUMENTS); }

}  // namespace zul::win_utilities
