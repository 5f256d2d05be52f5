// Build-time switches of features that are not part of every build. A build turns one on with its
// environment variable set to "1" (the test builds do so for the crypto wallets).

/** The crypto wallets page; off in the delivered build, where its route shows only a notice. */
export const CRYPTO_WALLETS_AVAILABLE: boolean = import.meta.env.VITE_VK_CRYPTO_WALLETS === '1';

/** Strict host matching; off in this build, its switch stays off and cannot be used. */
export const STRICT_HOST_MATCHING_AVAILABLE = false;
