#include "core/output_debug_string_buf.hpp"

#include <unordered_map>

#include "platform/win32.hpp"

namespace zul::win_utilities {
namespace {

std::atomic<std::uint64_t> next_buffer_id{1};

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
typename OutputDebugStringBuf<Char, Traits>::area& OutputDebugStringBuf<Char, Traits>::local_area() {
    thread_local std::unordered_map<std::uint64_t, area> areas;
    std::uint64_t key = id.load(std::memory_order_acquire);
    area& a = areas[key];
    if (a.buffer.empty()) {
        a.owner = key;
        a.buffer.assign(area_size, Char());
    }
    return a;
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
int OutputDebugStringBuf<Char, Traits>::sync() {
    return flush_area(local_area()) ? 0 : -1;
}

template <class Char, class Traits>
typename OutputDebugStringBuf<Char, Traits>::int_type OutputDebugStringBuf<Char, Traits>::overflow(int_type c) {
    area& a = local_area();
    // A character that finds the area full, or an explicit flush (end-of-file).
    if (Traits::eq_int_type(c, Traits::eof()) || a.used == area_size) {
        bool ok = flush_area(a);
        if (!ok)
            a.used = 0;  // the pending text is dropped
        if (!Traits::eq_int_type(c, Traits::eof()))
            a.buffer[a.used++] = Traits::to_char_type(c);
        return ok ? int_type(0) : Traits::eof();
    }
    a.buffer[a.used++] = Traits::to_char_type(c);
    return c;
}

template <class Char, class Traits>
std::streamsize OutputDebugStringBuf<Char, Traits>::xsputn(const Char* text, std::streamsize count) {
    area& a = local_area();
    for (std::streamsize i = 0; i < count; ++i) {
        if (a.used == area_size && !flush_area(a)) {
            a.used = 0;
            return i;
        }
        a.buffer[a.used++] = text[i];
    }
    return count;
}

template class OutputDebugStringBuf<char>;
template class OutputDebugStringBuf<wchar_t>;

stream_redirector::stream_redirector()
    : saved_cout(std::cout.rdbuf()),
      saved_cerr(std::cerr.rdbuf()),
      saved_clog(std::clog.rdbuf()),
      saved_wcout(std::wcout.rdbuf()),
      saved_wcerr(std::wcerr.rdbuf()),
      saved_wclog(std::wclog.rdbuf()) {
    redirect();
}

stream_redirector::~stream_redirector() { restore(); }

void stream_redirector::redirect() {
    std::cout.rdbuf(&narrow_buffer);
    std::cerr.rdbuf(&narrow_buffer);
    std::clog.rdbuf(&narrow_buffer);
    std::wcout.rdbuf(&wide_buffer);
    std::wcerr.rdbuf(&wide_buffer);
    std::wclog.rdbuf(&wide_buffer);
}

void stream_redirector::restore() {
    std::cout.rdbuf(saved_cout);
    std::cerr.rdbuf(saved_cerr);
    std::clog.rdbuf(saved_clog);
    std::wcout.rdbuf(saved_wcout);
    std::wcerr.rdbuf(saved_wcerr);
    std::wclog.rdbuf(saved_wclog);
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
