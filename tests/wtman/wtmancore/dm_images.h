// DirectMusic download images built by hand from the public download
// record layouts (header, offset table, records), and the "TVDM" wrapper
// that names such an image to the data parser.
#pragma once

#include <cstring>
#include <vector>

#include "dmreader.h"

namespace {

// A download buffer: header, offset table, then the records in order.
class Download {
public:
    Download(ULONG type, ULONG id) : m_type(type), m_id(id) {}
    // Appends a record and returns its entry index.
    ULONG Add(const std::vector<UCHAR>& record)
    {
        m_records.push_back(record);
        return ULONG(m_records.size() - 1);
    }
    // Records are packed without padding, and offsets count from the start of the image. With a
    // 30-byte and a 104-byte record the table starts at 16, the offsets are 24 and 54, and the
    // size is 158. Passing an entry index as badOffsetEntry spoils that one offset; the default
    // matches no entry.
    std::vector<UCHAR> Bytes(ULONG badOffsetEntry = 0xFFFFFFFF) const
    {
        const ULONG n = ULONG(m_records.size());
        std::vector<UCHAR> out;
        Put(out, m_type);
        Put(out, m_id);
        Put(out, n);
        Put(out, 0);  // size, below
        ULONG at = 16 + 4 * n;
        for (ULONG i = 0; i < n; ++i) {
            Put(out, i == badOffsetEntry ? 0x7FFFFFF0 : at);
            // The position moves on past a spoiled entry too, so the other offsets stay right.
            at += ULONG(m_records[i].size());
        }
        for (const auto& r : m_records) out.insert(out.end(), r.begin(), r.end());
        const ULONG size = ULONG(out.size());
        // The size is known only once the records are in, so it replaces the zero written at byte
        // 12.
        std::memcpy(&out[12], &size, 4);
        return out;
    }
    static void Put(std::vector<UCHAR>& v, ULONG x)
    {
        for (int i = 0; i < 4; ++i) v.push_back(UCHAR(x >> (8 * i)));
    }
    static void Put16(std::vector<UCHAR>& v, USHORT x)
    {
        v.push_back(UCHAR(x));
        v.push_back(UCHAR(x >> 8));
    }

private:
    ULONG m_type, m_id;
    std::vector<std::vector<UCHAR>> m_records;
};

// The rate, bytes per second and block size stay at 22050, 44100 and 2, which fit 16-bit mono,
// whatever channels and bits say. dataIndex is the entry that holds the WaveData record.
inline std::vector<UCHAR> WaveRecord(ULONG dataIndex, USHORT tag = 1, USHORT channels = 1, USHORT bits = 16)
{
    std::vector<UCHAR> r;
    Download::Put(r, 0);
    Download::Put(r, 0);
    Download::Put(r, dataIndex);
    Download::Put16(r, tag);
    Download::Put16(r, channels);
    Download::Put(r, 22050);
    Download::Put(r, 44100);
    Download::Put16(r, 2);
    Download::Put16(r, bits);
    Download::Put16(r, 0);
    return r;
}

// A byte count, then a pattern that wraps at 256, so a copied byte can be checked by its position:
// byte 99 is 297 - 256 = 41.
inline std::vector<UCHAR> WaveData(ULONG bytes)
{
    std::vector<UCHAR> r;
    Download::Put(r, bytes);
    for (ULONG i = 0; i < bytes; ++i) r.push_back(UCHAR(i * 3));
    return r;
}

inline std::vector<UCHAR> Instrument(ULONG patch, ULONG firstRegion, ULONG globalArt)
{
    std::vector<UCHAR> r;
    for (ULONG x : {patch, firstRegion, globalArt, ULONG(0), ULONG(0), ULONG(1)}) Download::Put(r, x);
    return r;
}

// The arguments give next before art, but the record stores art first. Index 0 stands for none in
// both. One loop entry is written even when loopLength is 0.
inline std::vector<UCHAR> Region(ULONG waveId, ULONG next, ULONG art, ULONG loopStart, ULONG loopLength)
{
    std::vector<UCHAR> r;
    for (USHORT x : {USHORT(0), USHORT(127), USHORT(0), USHORT(127), USHORT(1), USHORT(2)}) Download::Put16(r, x);
    Download::Put(r, art);
    Download::Put(r, next);
    Download::Put(r, 0);
    Download::Put16(r, 0);  // wave link
    Download::Put16(r, 0);
    Download::Put(r, 1);
    Download::Put(r, waveId);
    Download::Put(r, 20);  // wave sample
    Download::Put16(r, 62);
    Download::Put16(r, USHORT(-3));
    Download::Put(r, 0);
    Download::Put(r, 0);
    Download::Put(r, 1);
    for (ULONG x : {ULONG(16), ULONG(0), loopStart, loopLength}) Download::Put(r, x);
    return r;
}

// The wrapper: RIFF "TVDM" with the image's "dlid".
inline std::vector<UCHAR> DownloadWrapper()
{
    // The RIFF size 28 covers the form name (4), the chunk header (8) and the GUID (16); the whole
    // wrapper is 36 bytes.
    static const UCHAR kHead[20] = {'R', 'I', 'F', 'F', 28,  0,   0,  0, 'T', 'V',
                                    'D', 'M', 'd', 'l', 'i', 'd', 16, 0, 0,   0};
    static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");
    std::vector<UCHAR> wrapper(sizeof(kHead) + sizeof(GUID));
    std::memcpy(wrapper.data(), kHead, sizeof(kHead));
    std::memcpy(wrapper.data() + sizeof(kHead), &GUID_TvDownloadImage, sizeof(GUID));  // little-endian fields
    return wrapper;
}

}  // namespace
