"""velqor: back-test portfolio strategies on daily market data."""
