// The build switches the interface reads; each is unset unless a build sets it.
interface ImportMetaEnv {
  readonly VITE_VK_CRYPTO_WALLETS?: string;
  readonly VITE_VK_DIAGNOSTIC?: string;
  readonly VITE_VK_MAKER_WEBSITE?: string;
  readonly VITE_VK_MAKER_NAME?: string;
}
