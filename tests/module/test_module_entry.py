"""Entry points, the export slot table and the exec function."""
import ctypes
import importlib.util
import types

import numpy as np
import pytest

import quorix_rs._native as native


def test_module_has_empty_doc_and_no_version():
    assert native.__name__ == "quorix_rs._native"
    assert native.__doc__ == ""
    assert not hasattr(native, "__version__")


def export_table(library):
    export = library.PyModExport__native
    export.restype = ctypes.c_void_p
    address = export()
    entries = []
    for index in range(6):
        raw = ctypes.string_at(address + 16 * index, 16)
        entries.append(
            (
                int.from_bytes(raw[0:2], "little"),
                int.from_bytes(raw[2:4], "little"),
                int.from_bytes(raw[4:8], "little"),
                int.from_bytes(raw[8:16], "little"),
            )
        )
    return entries


def test_export_table_holds_the_slots_in_order(library):
    entries = export_table(library)
    assert [(ident, flags, reserved) for ident, flags, reserved, _ in entries] == [
        (0x55, 0, 0),
        (0x6D, 2, 0),
        (0x57, 4, 0),
        (0x64, 2, 0),
        (0x65, 2, 0),
        (0, 0, 0),
    ]
    values = [value for *_, value in entries]
    assert values[0] != 0 and values[2] == 0 and values[5] == 0
    assert ctypes.string_at(values[1], 12) == bytes([1, 0, 2, 0]) + bytes(8)
    assert ctypes.string_at(values[3]) == b"_native"
    assert ctypes.string_at(values[4], 1) == b"\x00"


def exec_function(library):
    """The exec function of the export table, callable on any object."""
    address = export_table(library)[0][3]
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)


def test_both_entry_points_lead_to_the_same_exec_function(library):
    init = library.PyInit__native
    init.restype = ctypes.c_void_p
    definition = init()
    # PyModuleDef: a 40-byte base header, then m_name, m_doc, m_size, m_methods, m_slots.
    m_name, m_doc, m_size, m_methods, m_slots = (
        ctypes.c_void_p.from_address(definition + 40 + 8 * i).value for i in range(5)
    )
    assert ctypes.string_at(m_name) == b"_native" and ctypes.string_at(m_doc) == b""
    assert not m_size and not m_methods
    slot_id = ctypes.c_int.from_address(m_slots).value
    slot_value = ctypes.c_void_p.from_address(m_slots + 8).value
    assert slot_id == 2  # Py_mod_exec on interpreters without the export hook
    assert slot_value == export_table(library)[0][3]


# The names the module's groups add, in group order, before registration adds the ufuncs and three
# functions; a new group adds its names here.
GROUP_NAMES = [
    "EigContext", "EigvalsContext", "SolveContext", "SvdvalsContext", "eig", "eigvals", "solve", "svdvals",
    "after_fork", "set_num_threads", "thread_info",
    "CoordinatesContext", "VectorCoordinatesContext",
    "coordinates_context", "coordinates_record", "vector_coordinates_context", "vector_coordinates_record",
    "IncgammaContext", "IntkambeContext",
    "incgamma_context", "incgamma_record", "incgamma_record_scalar",
    "intkambe_context", "intkambe_record", "intkambe_record_scalar",
    "AngularContext", "BesselContext", "WignerdContext",
    "angular_context", "angular_record", "angular_record_scalar",
    "bessel_context", "bessel_record", "bessel_record_scalar",
    "wignerd_context", "wignerd_record", "wignerd_record_scalar",
    "LatticeExpansionContext", "LatticeExpansionFromTableContext", "LatticeSumContext",
    "cylindrical_lattice_expansion", "diffraction_orders", "first_brillouin", "lattice_cube", "lattice_expansion",
    "lattice_expansion_from_table", "lattice_sum_context", "lattice_sum_record",
    "CylindricalChannelsContext", "SphericalChannelsContext", "cylindrical_channels", "spherical_channels",
    "ExpansionContext", "PeriodicToCwContext", "cw_to_sw", "cylindrical_expansion", "expansion", "periodic_to_cw",
    "FieldContext", "FieldOperatorContext", "cylindrical_field", "cylindrical_field_operator", "field",
    "field_operator",
    "PlaneExpansionContext", "PlaneFieldContext", "PlanePermutationContext", "PlanePhasesContext",
    "cylindrical_plane_expansion", "plane_expansion", "plane_field", "plane_permutation", "plane_phases",
    "plane_polarization",
    "RotationContext", "cylindrical_rotation", "rotation",
    "CylindricalTranslationContext", "SphericalTranslationContext",
    "cylindrical_translation_context", "cylindrical_translation_record",
    "spherical_translation_context", "spherical_translation_record",
    "VectorWaveContext", "vector_wave_context", "vector_wave_record",
    "IlluminateContext", "InteractionContext", "InteractionFactor", "ParticleClusterContext",
    "SphereClusterContext", "cylindrical_particle_cluster", "interaction", "particle_cluster", "sphere_cluster",
    "sphere_cluster_factor",
    "MieContext", "MieCylContext", "mie", "mie_cyl",
    "EbcmQmatContext", "ebcm_qmat",
    "IterativeContext", "IterativeSphereCluster",
    "CylinderContext", "SphereContext", "TMatrixMetricContext", "cylinder", "sphere", "tmatrix_metric",
    "BandsContext", "ChiralityDensityContext", "FresnelContext",
    "InterfaceCoefficientsContext", "LayerStackContext", "OrientedChiralityContext", "PropagationMatrixContext",
    "SMatrixAddContext", "SMatrixFromArrayContext", "SMatrixIlluminateContext", "SMatrixPeriodicContext",
    "SMatrixTrContext", "bands", "chirality_density", "fresnel", "interface_coefficients", "layer_stack",
    "oriented_chirality", "propagation_matrix", "smatrix_add", "smatrix_from_array", "smatrix_illuminate",
    "smatrix_illuminate_value", "smatrix_periodic", "smatrix_tr", "smatrix_tr_value",
    "build_profile", "cartesian_translation_jet", "cylindrical_cartesian_translation_jet", "cylindrical_radial_jet",
    "global_pool_unused", "_run_flushing_for_tests", "spherical_wave_jet",
    # The fast paths and one-element functions, in alphabetical order.
    "angular_scalar", "car2cyl", "car2pol", "car2sph", "cw_rotate_scalar", "cw_translate_scalar", "cyl2car",
    "cyl2sph", "dsumcw1d_scalar", "dsumcw1d_shift_scalar", "dsumcw2d_scalar", "hankel_scalar", "incgamma_scalar",
    "intkambe_scalar", "lpmv_real_scalar", "pol2car", "pw_permute_xyz_scalar", "sph2car", "sph2cyl",
    "tl_vcw_scalar", "vcar2cyl", "vcar2pol", "vcar2sph", "vcyl2car", "vcyl2sph", "vpol2car", "vpw_A", "vpw_M",
    "vpw_N", "vsph2car", "vsph2cyl", "wigner3j_scalar",
]


def test_names_are_added_in_group_order_to_all():
    # The groups' names come first, in group order; registration appends the ufuncs after them and
    # then three functions of its own.
    registered = ["pw_translate", "cell_volume", "cell_reciprocal"]
    assert native.__all__[-3:] == registered
    names = [name for name in native.__all__[:-3] if not isinstance(getattr(native, name), np.ufunc)]
    assert native.__all__[: len(names)] == names
    assert names == GROUP_NAMES
    for name in names:
        function = getattr(native, name)
        assert function.__module__ == "quorix_rs._native"
        if not isinstance(function, type):
            assert function.__self__ is native


def test_module_holds_the_group_names_then_103_ufuncs_and_three_functions():
    registered = ["pw_translate", "cell_volume", "cell_reciprocal"]
    ufuncs = [name for name in native.__all__ if isinstance(getattr(native, name), np.ufunc)]
    assert len(ufuncs) == 103
    assert native.__all__ == GROUP_NAMES + ufuncs + registered
    assert sorted(name for name in vars(native) if not name.startswith("__")) == sorted(native.__all__)
    classes = [name for name in GROUP_NAMES if isinstance(getattr(native, name), type)]
    functions = [name for name in GROUP_NAMES + registered if name not in classes]
    assert all(type(getattr(native, name)).__name__ == "builtin_function_or_method" for name in functions)
    assert len(native.__all__) == len(classes) + len(functions) + len(ufuncs)


def test_the_complete_module_holds_281_names():
    # 175 group names, the fast-path group last, then 103 ufuncs and three registered functions.
    assert len(GROUP_NAMES) == 175 and native.__all__[174] == "wigner3j_scalar"
    kinds = [type(getattr(native, name)) for name in native.__all__]
    assert len(kinds) == 281
    assert (sum(kind is type or issubclass(kind, type) for kind in kinds), kinds.count(np.ufunc)) == (53, 103)
    assert kinds.count(type(native.car2cyl)) == 125


def new_module():
    """A second module object made from the extension (not cached in sys.modules)."""
    spec = importlib.util.spec_from_file_location("quorix_rs._native", native.__file__)
    return spec, importlib.util.module_from_spec(spec)


def test_second_module_object_gets_its_own_functions_and_all():
    spec, module = new_module()
    assert module is not native
    spec.loader.exec_module(module)
    assert module.__all__ == native.__all__ and module.__all__ is not native.__all__
    assert module.thread_info is not native.thread_info and module.thread_info.__self__ is module
    assert module.__doc__ == ""


def test_export_table_exec_fills_any_module(library):
    fresh = types.ModuleType("quorix_rs._native")
    fresh.__all__ = ["existing"]
    assert exec_function(library)(fresh) == 0
    assert fresh.__all__ == ["existing"] + native.__all__


def test_exec_failure_is_raised_and_the_module_left_half_filled():
    spec, module = new_module()
    module.__all__ = ()
    with pytest.raises(TypeError, match="^'tuple' object is not an instance of 'list'$"):
        spec.loader.exec_module(module)


def test_exec_refuses_an_object_that_is_not_a_module(library):
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'module'$"):
        exec_function(library)(5)
