// Writes the Faust source of the peer benchmark's bank of MODES modes and SECTIONS sections with every
// coefficient as a constant, as a user of Faust writes a fixed bank.
#include <cstdio>
#include <cstdlib>

#include "PeerBankValues.h"

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: PeerBankWriter MODES SECTIONS OUT.dsp\n");
        return 2;
    }
    const int modes = std::atoi(argv[1]);
    const int sections = std::atoi(argv[2]);
    const peerbank::Bank bank = peerbank::MakeBank(modes, sections);
    FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr)
        return 1;
    std::fprintf(out, "// %d modes rung by an impulse, %d sections on the excitation and the direct path.\n", modes,
                 sections);
    std::fprintf(out, "import(\"stdfaust.lib\");\n");
    std::fprintf(out, "modes = _ <: (");
    for (int i = 0; i < modes; ++i)
    {
        const peerbank::Resonator r = peerbank::ModeResonator(bank, size_t(i));
        std::fprintf(out, "%sfi.tf2(%.17g, %.17g, 0, %.17g, 1)", i == 0 ? "" : ",\n  ", r.b0, r.b1, r.a1);
    }
    std::fprintf(out, ") :> _;\nsections = _ <: (");
    for (int k = 0; k < sections; ++k)
    {
        const SectionCoefficients& c = bank.sections[size_t(k)];
        std::fprintf(out, "%sfi.tf2(%.9g, %.9g, %.9g, %.9g, %.9g)", k == 0 ? "" : ",\n  ", double(c.b0), double(c.b1),
                     double(c.b2), double(c.a1), double(c.a2));
    }
    std::fprintf(out, ") :> _;\nprocess(x, impulse) = modes(impulse) + sections(x) + x * %.9g;\n", double(bank.direct));
    return std::fclose(out) == 0 ? 0 : 1;
}
