"""Evaluate a pseudo-Voigt peak and its derivatives and print a short table.

Offsets are in degrees of 2-theta; sig (Gaussian variance) is in
centidegrees squared and gam (Lorentzian FWHM) in centidegrees; the profile
is per centidegree and dprdt is per degree.
"""
import numpy as np

import kestrane

SIG = 4.0  # centidegrees^2
GAM = 3.0  # centidegrees

dtt = np.linspace(-0.1, 0.1, 11, dtype=np.float32)
prfunc, dprdt, sigpart, gampart = kestrane.pydpsvoigt(dtt.size, dtt, SIG, GAM)

print(f"pseudo-Voigt, sig = {SIG} cdeg^2, gam = {GAM} cdeg")
print(f"{'dtt/deg':>9} {'prfunc':>12} {'dprdt':>12} {'sigpart':>12} {'gampart':>12}")
for row in zip(dtt, prfunc, dprdt, sigpart, gampart):
    print(f"{row[0]:9.3f} " + " ".join(f"{v:12.5g}" for v in row[1:]))
