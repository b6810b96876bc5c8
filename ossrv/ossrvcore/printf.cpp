#include "printf.h"

namespace tvprintf {

namespace {

// 2^65: above it the integer part is scaled down by a power of ten first,
// so that its digits come from at most 21 significant places.
const double kTwoTo65 = 36893488147419103232.0;

struct PowerOfTen {
    ULONG exponent;
    double value;
};
const PowerOfTen kScales[] = {
    {256, 1e256}, {128, 1e128}, {64, 1e64}, {32, 1e32}, {16, 1e16}, {8, 1e8}, {4, 1e4}, {2, 1e2}, {1, 1e1},
};

// Digits of one floating value in the work area. Position 0 stays free for
// a carry out of the first digit; every store is checked against the
// capacity.
class FloatBuilder {
public:
    FloatBuilder(IasSystem* system, WCHAR* area, ULONG capacity)
        : m_sys(system),
          m_area(area),
          m_capacity(capacity),
          m_start(1),
          m_end(1),
          m_fraction(0)
    {}

    // Splits value into its integer digits (stored from position 1), the
    // count of zeros that follow them unstored, and the fraction.
    bool Split(double value, ULONG* intDigits, ULONG* intZeros)
    {
        double whole = 0;
        m_fraction = m_sys->modf(value, &whole);
        ULONG zeros = 0;
        if (value > kTwoTo65) {
            double y = value / kTwoTo65;
            for (const PowerOfTen& p : kScales) {
                if (p.value <= y) {
                    y /= p.value;
                    zeros += p.exponent;
                }
            }
            m_sys->modf(y * kTwoTo65, &whole);
        }
        // Produced from the end of the area backwards, then moved to its front.
        ULONG pos = m_capacity;
        while (whole != 0) {
            if (pos <= 1) return false;
            double rest = 0;
            double digit = (m_sys->modf(whole / 10, &rest) + 0.01) * 10;
            whole = rest;
            m_area[--pos] = WCHAR('0' + (digit >= 9 ? 9 : int(digit)));
        }
        ULONG n = m_capacity - pos;
        for (ULONG i = 0; i < n; ++i) m_area[1 + i] = m_area[pos + i];
        m_end = 1 + n;
        *intDigits = n;
        *intZeros = zeros;
        return true;
    }

    bool Append(WCHAR c)
    {
        if (m_end >= m_capacity) return false;
        m_area[m_end++] = c;
        return true;
    }

    bool AppendZeros(ULONG count)
    {
        for (ULONG i = 0; i < count; ++i) {
            if (!Append('0')) return false;
        }
        return true;
    }

    // The next count digits of the fraction.
    bool AppendFraction(ULONG count)
    {
        for (ULONG i = 0; i < count; ++i) {
            double digit = 0;
            m_fraction = m_sys->modf(m_fraction * 10, &digit);
            if (!Append(WCHAR('0' + int(digit)))) return false;
        }
        return true;
    }

    // Skips the zeros at the start of a fraction below 1 (not 0) and stores
    // its first significant digit; returns that digit's exponent.
    LONG AppendFirstSignificant(bool* ok)
    {
        LONG exponent = 0;
        double digit = 0;
        do {
            m_fraction = m_sys->modf(m_fraction * 10, &digit);
            --exponent;
        } while (digit == 0);
        *ok = Append(WCHAR('0' + int(digit)));
        return exponent;
    }

    // Whether what follows the last stored digit, the fraction left over,
    // rounds it up: an exact half rounds to an even digit, anything else up
    // from a next digit of 5.
    bool FractionRoundsUp()
    {
        if (m_fraction == 0.5) return Odd(m_area[m_end - 1]);
        double next = 0;
        m_sys->modf(m_fraction * 10, &next);
        return next >= 5;
    }

    // The same decision when the stored digits go on past the last one kept
    // (at position keepEnd), as integer digits do in e-style.
    bool DigitsRoundUp(ULONG keepEnd)
    {
        WCHAR next = m_area[keepEnd];
        bool restZero = m_fraction == 0;
        for (ULONG i = keepEnd + 1; i < m_end && restZero; ++i) restZero = m_area[i] == '0';
        m_end = keepEnd;
        if (next == '5' && restZero) return Odd(m_area[keepEnd - 1]);
        return next >= '5';
    }

    // Adds one to the last stored digit; true when the carry ran out of the
    // first digit (the digits are then all '0').
    bool Increment()
    {
        for (ULONG i = m_end; i-- > m_start;) {
            if (m_area[i] < '9') {
                ++m_area[i];
                return false;
            }
            m_area[i] = '0';
        }
        return true;
    }

    // A carry out of an f-style number becomes a new leading '1' in the
    // position kept for it.
    void PrependCarry()
    {
        m_area[0] = '1';
        m_start = 0;
    }

    bool StoredAllZero() const
    {
        for (ULONG i = m_start; i < m_end; ++i) {
            if (m_area[i] != '0') return false;
        }
        return true;
    }

    void SetFirst(WCHAR c) { m_area[m_start] = c; }
    // Drops trailing '0' digits, but never below keep digits.
    void TrimZeros(ULONG keep)
    {
        while (m_end - m_start > keep && m_area[m_end - 1] == '0') --m_end;
    }
    const WCHAR* Digits() const { return m_area + m_start; }
    ULONG Count() const { return m_end - m_start; }
    double Fraction() const { return m_fraction; }

private:
    static bool Odd(WCHAR digit) { return ((digit - '0') & 1) != 0; }

    IasSystem* m_sys;
    WCHAR* m_area;
    ULONG m_capacity;
    ULONG m_start;
    ULONG m_end;
    double m_fraction;
};

void SetExponent(FloatText* out, WCHAR letter, LONG exponent)
{
    ULONG n = 0;
    out->exponent[n++] = letter;
    out->exponent[n++] = exponent < 0 ? '-' : '+';
    ULONG magnitude = exponent < 0 ? ULONG(-exponent) : ULONG(exponent);
    if (magnitude >= 100) out->exponent[n++] = WCHAR('0' + magnitude / 100);
    out->exponent[n++] = WCHAR('0' + magnitude / 10 % 10);
    out->exponent[n++] = WCHAR('0' + magnitude % 10);
    out->exponentChars = n;
}

// f-style: the integer digits (at least one), the stored zeros and fraction
// digits rounded at the last one.
bool BuildFixed(FloatBuilder& b, ULONG intDigits, ULONG intZeros, ULONG fraction, FloatText* out)
{
    if (intDigits == 0) {
        if (!b.Append('0')) return false;
        intDigits = 1;
    }
    if (!b.AppendFraction(fraction)) return false;
    if (b.FractionRoundsUp() && b.Increment()) {
        b.PrependCarry();
        ++intDigits;
    }
    out->intDigits = intDigits;
    out->intZeros = intZeros;
    return true;
}

// e-style: one digit before the point and `fraction` after it.
bool BuildExponent(FloatBuilder& b, double value, ULONG intDigits, ULONG intZeros, ULONG fraction, WCHAR letter,
                   FloatText* out)
{
    ULONG wanted = fraction + 1;
    LONG exponent = 0;
    bool roundUp = false;
    if (intDigits > 0) {
        exponent = LONG(intDigits + intZeros) - 1;
        if (intDigits > wanted) {
            roundUp = b.DigitsRoundUp(1 + wanted);
        } else {
            ULONG zeros = intZeros < wanted - intDigits ? intZeros : wanted - intDigits;
            if (!b.AppendZeros(zeros) || !b.AppendFraction(wanted - intDigits - zeros)) return false;
            roundUp = b.FractionRoundsUp();
        }
    } else if (value == 0) {
        if (!b.AppendZeros(wanted)) return false;
    } else {
        bool ok = false;
        exponent = b.AppendFirstSignificant(&ok);
        if (!ok || !b.AppendFraction(fraction)) return false;
        roundUp = b.FractionRoundsUp();
    }
    if (roundUp && b.Increment()) {
        b.SetFirst('1');
        ++exponent;
    }
    out->intDigits = 1;
    out->intZeros = 0;
    SetExponent(out, letter, exponent);
    return true;
}

}  // namespace

bool ConvertFloat(IasSystem* system, double value, WCHAR conversion, ULONG precision, bool alternate, WCHAR* area,
                  ULONG capacity, FloatText* out)
{
    *out = FloatText{};
    FloatBuilder b(system, area, capacity);
    ULONG intDigits = 0;
    ULONG intZeros = 0;
    if (!b.Split(value, &intDigits, &intZeros)) return false;

    bool ok = false;
    bool trim = false;
    ULONG fraction = precision;
    switch (conversion) {
    case 'f':
        ok = BuildFixed(b, intDigits, intZeros, precision, out);
        break;
    case 'e':
    case 'E':
        ok = BuildExponent(b, value, intDigits, intZeros, precision, conversion, out);
        break;
    default: {  // g, G
        ULONG significant = precision == 0 ? 1 : precision;
        ULONG integerPlaces = intDigits + intZeros;
        trim = !alternate;
        if (integerPlaces > significant || (intDigits == 0 && value != 0 && value < 0.0001)) {
            fraction = significant - 1;
            ok = BuildExponent(b, value, intDigits, intZeros, fraction, conversion == 'G' ? 'E' : 'e', out);
        } else {
            fraction = significant - integerPlaces;
            ok = BuildFixed(b, intDigits, intZeros, fraction, out);
        }
        break;
    }
    }
    if (!ok) return false;
    if (trim) b.TrimZeros(out->intDigits);
    out->digits = b.Digits();
    out->fracDigits = b.Count() - out->intDigits;
    out->point = out->fracDigits > 0 || alternate;
    out->allZero = out->intZeros == 0 && b.StoredAllZero();
    return true;
}

}  // namespace tvprintf

using tvprintf::FloatText;

namespace {

enum SizeClass { kSizeNone, kSizeShort, kSizeLong, kSizeLongDouble };

struct Spec {
    bool left;
    bool plus;
    bool space;
    bool zero;
    bool alternate;
    ULONG width;
    bool hasPrecision;
    ULONG precision;
    SizeClass size;
};

// An integer's digits (at most 11 octal places and a '0' of the alternate
// form) are built at the end of the work area.
static_assert(PRINTF_WORK_CHARS > 12, "work area holds a 32-bit integer's digits");

// Larger values of a width or precision written in the format saturate here.
const ULONG kMaxCount = 0x7FFFFFFF;

const WCHAR kNull[] = u"(null)";
const WCHAR kInf[] = u"Inf";
const WCHAR kNaN[] = u"NaN";
const WCHAR kPoint[] = u".";
const WCHAR kLowerDigits[] = u"0123456789abcdef";
const WCHAR kUpperDigits[] = u"0123456789ABCDEF";

class Output {
public:
    explicit Output(WCHAR* at) : m_at(at), m_count(0) {}
    void Put(WCHAR c)
    {
        *m_at++ = c;
        ++m_count;
    }
    void Repeat(WCHAR c, ULONG n)
    {
        for (ULONG i = 0; i < n; ++i) Put(c);
    }
    void Text(const WCHAR* s, ULONG n)
    {
        for (ULONG i = 0; i < n; ++i) Put(s[i]);
    }
    WCHAR* At() const { return m_at; }
    int Count() const { return m_count; }

private:
    WCHAR* m_at;
    int m_count;
};

// A piece of a field's body: text, or (text null) that many zeros.
struct Piece {
    const WCHAR* text;
    ULONG chars;
};

// Lays out one field: blanks or zeros to the width, sign, prefix, the
// precision's leading zeros and the body.
void EmitField(Output& out, const Spec& spec, bool zeroPad, WCHAR sign, const WCHAR* prefix, ULONG prefixChars,
               ULONG leadingZeros, const Piece* pieces, ULONG pieceCount)
{
    ULONG size = leadingZeros + prefixChars + (sign != 0 ? 1 : 0);
    for (ULONG i = 0; i < pieceCount; ++i) size += pieces[i].chars;
    ULONG fill = spec.width > size ? spec.width - size : 0;
    zeroPad = zeroPad && !spec.left;
    if (!spec.left && !zeroPad) out.Repeat(' ', fill);
    if (sign != 0) out.Put(sign);
    out.Text(prefix, prefixChars);
    if (zeroPad) out.Repeat('0', fill);
    out.Repeat('0', leadingZeros);
    for (ULONG i = 0; i < pieceCount; ++i) {
        if (pieces[i].text != nullptr) {
            out.Text(pieces[i].text, pieces[i].chars);
        } else {
            out.Repeat('0', pieces[i].chars);
        }
    }
    if (spec.left) out.Repeat(' ', fill);
}

WCHAR SignFlag(const Spec& spec)
{
    if (spec.plus) return '+';
    if (spec.space) return ' ';
    return 0;
}

void EmitInteger(Output& out, const Spec& spec, WCHAR conversion, ULONG value, bool negative, WCHAR* area)
{
    ULONG base = 10;
    const WCHAR* digitChars = kLowerDigits;
    if (conversion == 'o') base = 8;
    if (conversion == 'x' || conversion == 'p') base = 16;
    if (conversion == 'X') {
        base = 16;
        digitChars = kUpperDigits;
    }
    ULONG pos = PRINTF_WORK_CHARS;
    for (ULONG v = value; v != 0; v /= base) area[--pos] = digitChars[v % base];
    if (value == 0 && !(spec.hasPrecision && spec.precision == 0)) area[--pos] = '0';
    if (conversion == 'o' && spec.alternate && (pos == PRINTF_WORK_CHARS || area[pos] != '0')) area[--pos] = '0';

    ULONG digits = PRINTF_WORK_CHARS - pos;
    ULONG leadingZeros = spec.hasPrecision && spec.precision > digits ? spec.precision - digits : 0;
    WCHAR sign = 0;
    if (conversion == 'd') sign = negative ? WCHAR('-') : SignFlag(spec);
    WCHAR prefix[2] = {'0', conversion};
    ULONG prefixChars = spec.alternate && value != 0 && (conversion == 'x' || conversion == 'X') ? 2 : 0;
    Piece body = {area + pos, digits};
    EmitField(out, spec, spec.zero && !spec.hasPrecision, sign, prefix, prefixChars, leadingZeros, &body, 1);
}

void EmitFloat(Output& out, IasSystem* system, const Spec& spec, WCHAR conversion, double value, WCHAR* area)
{
    ULONG precision = spec.hasPrecision ? spec.precision : 6;
    ULONG excess = 0;
    if (precision > PRINTF_MAX_PRECISION) {
        bool padded =
            conversion == 'e' || conversion == 'E' || conversion == 'f' || (conversion == 'G' && spec.alternate);
        if (padded) excess = precision - PRINTF_MAX_PRECISION;
        precision = PRINTF_MAX_PRECISION;
    }
    WCHAR sign = SignFlag(spec);
    if (__builtin_isnan(value)) {
        Piece body = {kNaN, 3};
        EmitField(out, spec, spec.zero, sign, nullptr, 0, 0, &body, 1);
        return;
    }
    bool negative = __builtin_signbit(value) && value != 0;
    if (negative) {
        sign = '-';
        value = -value;
    }
    if (__builtin_isinf(value)) {
        Piece body = {kInf, 3};
        EmitField(out, spec, spec.zero, sign, nullptr, 0, 0, &body, 1);
        return;
    }
    FloatText t;
    // The work area always holds the digits (at most 21 integer places, 39
    // fraction digits and the carry); nothing is printed should it not.
    if (!tvprintf::ConvertFloat(system, value, conversion, precision, spec.alternate, area, PRINTF_WORK_CHARS, &t)) {
        return;
    }
    if (negative && t.allZero) sign = 0;
    Piece body[6] = {
        {t.digits, t.intDigits},     {nullptr, t.intZeros},
        {kPoint, t.point ? 1u : 0u}, {t.digits + t.intDigits, t.fracDigits},
        {nullptr, excess},           {t.exponent, t.exponentChars},
    };
    EmitField(out, spec, spec.zero, sign, nullptr, 0, 0, body, 6);
}

// Reads decimal digits, saturating.
ULONG ReadNumber(const WCHAR*& format)
{
    ULONG n = 0;
    while (*format >= '0' && *format <= '9') {
        ULONG digit = ULONG(*format++ - '0');
        n = n > (kMaxCount - digit) / 10 ? kMaxCount : n * 10 + digit;
    }
    return n;
}

ULONG Magnitude(LONG v) { return v < 0 ? 0u - ULONG(v) : ULONG(v); }

}  // namespace

int doprnt(IasSystem* system, const WCHAR* format, va_list arguments, WCHAR** cursor)
{
    Output out(*cursor);
    WCHAR area[PRINTF_WORK_CHARS];
    va_list args;
    va_copy(args, arguments);
    while (format != nullptr && *format != 0) {
        WCHAR c = *format++;
        if (c != '%') {
            out.Put(c);
            continue;
        }
        Spec spec = {};
        bool widthSeen = false;
        bool open = true;
        while (open) {
            c = *format;
            // A format that ends inside a conversion (after "%") ends the output there.
            if (c == 0) break;
            ++format;
            switch (c) {
            case ' ':
                spec.space = true;
                break;
            case '+':
                spec.plus = true;
                break;
            case '-':
                spec.left = true;
                break;
            case '#':
                spec.alternate = true;
                break;
            case '*': {
                LONG w = va_arg(args, LONG);
                if (w < 0) spec.left = true;
                spec.width = Magnitude(w);
                widthSeen = true;
                break;
            }
            case '.':
                if (*format == '*') {
                    ++format;
                    LONG p = va_arg(args, LONG);
                    spec.hasPrecision = p >= 0;
                    spec.precision = p >= 0 ? ULONG(p) : 0;
                } else {
                    spec.hasPrecision = true;
                    spec.precision = ReadNumber(format);
                }
                break;
            case 'h':
                spec.size = kSizeShort;
                break;
            case 'l':
                spec.size = spec.size == kSizeLong ? kSizeLongDouble : kSizeLong;
                break;
            case 'L':
                spec.size = kSizeLongDouble;
                break;
            default:
                if (c == '0' && !widthSeen) {
                    spec.zero = true;
                } else if (c >= '0' && c <= '9') {
                    --format;
                    spec.width = ReadNumber(format);
                    widthSeen = true;
                } else {
                    open = false;
                }
                break;
            }
        }
        if (open) break;

        switch (c) {
        case 'd':
        case 'i':
        case 'D': {
            ULONG word = va_arg(args, ULONG);
            LONG v = spec.size == kSizeShort ? LONG(SHORT(USHORT(word))) : LONG(word);
            EmitInteger(out, spec, 'd', Magnitude(v), v < 0, area);
            break;
        }
        case 'o':
        case 'O':
        case 'u':
        case 'U':
        case 'x':
        case 'X': {
            ULONG v = va_arg(args, ULONG);
            if (spec.size == kSizeShort) v &= 0xFFFF;
            WCHAR conversion = c == 'O' ? WCHAR('o') : c == 'U' ? WCHAR('u') : c;
            EmitInteger(out, spec, conversion, v, false, area);
            break;
        }
        case 'p': {
            Spec plain = spec;
            plain.alternate = false;
            EmitInteger(out, plain, 'p', va_arg(args, ULONG), false, area);
            break;
        }
        case 'c': {
            WCHAR ch = WCHAR(va_arg(args, ULONG) & 0xFFFF);
            Piece body = {&ch, 1};
            EmitField(out, spec, spec.zero, 0, nullptr, 0, 0, &body, 1);
            break;
        }
        case 's': {
            const WCHAR* s = va_arg(args, const WCHAR*);
            if (s == nullptr) s = kNull;
            ULONG n = 0;
            if (spec.hasPrecision) {
                const WCHAR* end = MEMCHR(s, 0, spec.precision);
                n = end != nullptr ? ULONG(end - s) : spec.precision;
            } else {
                while (s[n] != 0) ++n;
            }
            Piece body = {s, n};
            EmitField(out, spec, spec.zero, 0, nullptr, 0, 0, &body, 1);
            break;
        }
        case 'n':
            // The count is never stored: the pointer is taken and ignored.
            (void)va_arg(args, void*);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            EmitFloat(out, system, spec, c, va_arg(args, double), area);
            break;
        default:
            out.Put(c);
            break;
        }
    }
    va_end(args);
    *cursor = out.At();
    return out.Count();
}

int va_sprintf(IasSystem* system, WCHAR* buffer, const WCHAR* format, va_list arguments)
{
    if (buffer == nullptr) return 0;
    WCHAR* cursor = buffer;
    int n = doprnt(system, format, arguments, &cursor);
    *cursor = 0;
    return n;
}

const WCHAR* MEMCHR(const WCHAR* text, WCHAR value, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        if (text[i] == value) return text + i;
    }
    return nullptr;
}
