"""The public callables of the engine modules show signatures that inspect can
read, and the defaults shown are the ones the functions run with."""
import inspect

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.market_fixtures import dates, labels, random_market, random_positions

PUBLIC = [getattr(module, name) for module in (kalvex, pelvar) for name in sorted(vars(module))
          if not name.startswith("_") and callable(getattr(module, name))]


def market():
    rng = np.random.default_rng(3)
    price = random_market(rng, 80, 6)
    price_index = dates(80)
    pos_index = price_index[::5].copy()
    return dict(price_values=price, price_index=price_index, price_columns=labels(6),
                pos_values=random_positions(rng, len(pos_index), 6), pos_index=pos_index, pos_columns=labels(6),
                resample=pos_index.copy(), v=price_index[0])


def call_through(function, signature, values):
    """`function` called with the required parameters of `signature`, each passed as it says."""
    args, kwargs = [], {}
    for parameter in signature.parameters.values():
        if parameter.default is not parameter.empty:
            continue
        if parameter.kind is parameter.POSITIONAL_ONLY:
            args.append(values[parameter.name])
        else:
            kwargs[parameter.name] = values[parameter.name]
    return function(*args, **kwargs)


@pytest.mark.parametrize("function", PUBLIC, ids=lambda f: "%s.%s" % (f.__module__, f.__name__))
def test_the_signature_is_readable_and_is_the_one_the_function_parses(function):
    signature = inspect.signature(function)
    values = market()
    call_through(function, signature, values)
    positional_only = {name: values[name] for name, parameter in signature.parameters.items()
                       if parameter.kind is parameter.POSITIONAL_ONLY}
    if positional_only:
        with pytest.raises(TypeError):
            function(**positional_only)


def run(**settings):
    """The value curve, the closed trades, their entry values and their profiles, as arrays."""
    values = market()
    del values["v"]
    curve = kalvex.backtest_(**values, **settings)
    trades, positions, profiles = pelvar.end_analysis()
    return [curve, np.array(trades, dtype=float), np.array(positions, dtype=float)] + list(profiles)


def same_run(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


# A value other than the default for each parameter, changing this market's run
# (touched_exit only with a finite threshold), so that a wrong default shows.
OTHER_VALUES = {"fee_ratio": 0.01, "tax_ratio": 0.003, "stop_loss": 0.03, "take_profit": 0.03,
                "touched_exit": True, "position_limit": 0.1, "pelvar_window": 7, "pelvar_window_step": 3}
CONTEXT = {"touched_exit": {"stop_loss": 0.03}}


@pytest.mark.parametrize("name", sorted(OTHER_VALUES))
def test_the_defaults_shown_are_the_defaults_used(name):
    defaults = {key: parameter.default for key, parameter in inspect.signature(kalvex.backtest_).parameters.items()
                if parameter.default is not parameter.empty}
    assert set(defaults) == set(OTHER_VALUES)
    shown = defaults[name]
    context = CONTEXT.get(name, {})
    plain = run(**context)
    assert same_run(run(**dict(context, **{name: shown})), plain)
    assert not same_run(run(**dict(context, **{name: OTHER_VALUES[name]})), plain)
