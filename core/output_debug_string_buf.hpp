// Stream buffers that hand their text to the debugger output, and the
// redirector that points the six standard streams at them.
#pragma once

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace zul::win_utilities {

// Every thread writes into a put area of its own, 256 characters long, that
// goes out whole at a flush or when it is full: lines of different threads
// never mix, and after a thread's first write no lock is taken on the
// logging path.
template <class Char, class Traits = std::char_traits<Char>>
class OutputDebugStringBuf : public std::basic_stringbuf<Char, Traits> {
public:
    using int_type = typename Traits::int_type;
    static constexpr std::size_t area_size = 256;

    OutputDebugStringBuf();
    ~OutputDebugStringBuf() override;

protected:
    int sync() override;
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const Char* text, std::streamsize count) override;

private:
    struct area {
        std::vector<Char> buffer;
        std::size_t used = 0;
    };
    // The calling thread's put area for this buffer; null only when none
    // can be made (memory).
    area* local_area();
    // Hands the pending text to the debugger output; false when that failed.
    bool flush_area(area& a);
    // Without an area: hands the text on at once, in pieces of at most 256.
    bool hand_on_directly(const Char* text, std::size_t count);

    // Read by every writing thread; atomic because a plug-in's buffer may be
    // made on an event-loop thread, not the one that writes to it.
    std::atomic<std::uint64_t> id;
    // The areas belong to the buffer, one per thread that wrote to it: a
    // thread-local object with a destructor is not safe with every
    // platform's runtime (its storage may go before its destructor runs).
    std::mutex areas_mutex;
    std::unordered_map<std::uint64_t, std::unique_ptr<area>> areas;
};

extern template class OutputDebugStringBuf<char>;
extern template class OutputDebugStringBuf<wchar_t>;

// Points the six standard streams at the debugger output. A stream whose
// buffer is an OutputDebugStringBuf already (of this module or another) is
// left alone: a plug-in shares the program's stream objects, and the
// program's threads write to them while the plug-in loads.
class stream_redirector {
public:
    stream_redirector();
    ~stream_redirector();
    stream_redirector(const stream_redirector&) = delete;
    stream_redirector& operator=(const stream_redirector&) = delete;

    // Both touch only the streams that this redirector took over.
    void redirect();
    void restore();

private:
    template <class Char>
    struct stream_slot {
        std::basic_ostream<Char>* stream;
        std::basic_streambuf<Char>* saved;
        bool taken;  // false: it went to the debugger output already
    };
    stream_slot<char> narrow[3];
    stream_slot<wchar_t> wide[3];
    OutputDebugStringBuf<char> narrow_buffer;
    OutputDebugStringBuf<wchar_t> wide_buffer;
};

// Special folders; each gives the empty text when the folder is not there.
std::wstring get_special_folder_path(int csidl);
std::wstring get_program_files_path();
std::wstring get_common_documents_path();

}  // namespace zul::win_utilities
